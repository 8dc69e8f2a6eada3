# Suites of the block download (included from this folder's CMakeLists.txt).
orvex_test(block_unit_test
  SOURCES block_log_test.cpp block_plan_test.cpp block_report_test.cpp
  LIBS orvex_down
  LABELS unit tsan)
orvex_test(block_transfer_test
  SOURCES block_transfer_test.cpp
  LIBS orvex_down orvex_test_servers orvex_fault_server
  LABELS integration tsan
  TIMEOUT 120)
orvex_test(block_tool_test
  SOURCES block_tool_test.cpp
  LIBS orvex_down orvex_test_servers
  LABELS integration
  TIMEOUT 180)
add_dependencies(block_tool_test nn-down)
orvex_test(block_fault_test
  SOURCES block_fault_test.cpp
  LIBS orvex_down orvex_test_servers orvex_fault_server
  LABELS integration tsan
  TIMEOUT 300)
