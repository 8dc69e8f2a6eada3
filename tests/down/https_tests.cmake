# Suites of the HTTPS multi-file transfers (included from this folder's CMakeLists.txt).
orvex_test(https_unit_test
  SOURCES https_ca_test.cpp piece_record_test.cpp
  LIBS orvex_down orvex_resources
  LABELS unit)
orvex_test(piece_plan_test
  SOURCES piece_plan_test.cpp
  LIBS orvex_down
  LABELS unit)
orvex_test(https_transfer_test
  SOURCES https_transfer_test.cpp
  LIBS orvex_down
  LABELS integration tsan
  TIMEOUT 120)
orvex_test(https_fault_test
  SOURCES https_fault_test.cpp https_relay.cpp
  LIBS orvex_down
  LABELS integration
  TIMEOUT 120)
orvex_test(https_resume_test
  SOURCES https_resume_test.cpp https_relay.cpp
  LIBS orvex_down orvex_fault_server
  LABELS integration
  TIMEOUT 300)
orvex_test(https_pieces_test
  SOURCES https_pieces_test.cpp https_relay.cpp
  LIBS orvex_down
  LABELS integration tsan
  TIMEOUT 300)
