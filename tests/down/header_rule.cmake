# cmake -DCXX=<compiler> -DSOURCE_DIR=<project> -DWORK_DIR=<folder> -P header_rule.cmake
#
# The engine's headers beside its sources are its own: each must refuse to compile in a program
# outside the engine (one without ORVEX_DOWN_INTERNAL), so a new header that lacks the guard fails
# here. Each header in down/include/ must compile on its own in such a program, with warnings as
# errors, since that is all a program outside the engine gets.
file(GLOB private_headers "${SOURCE_DIR}/down/*.h")
file(GLOB public_headers "${SOURCE_DIR}/down/include/*.h")
if(NOT private_headers OR NOT public_headers)
  message(FATAL_ERROR "no engine headers found under ${SOURCE_DIR}/down")
endif()
file(MAKE_DIRECTORY "${WORK_DIR}")
set(faults "")

foreach(header ${private_headers})
  get_filename_component(name "${header}" NAME)
  # Its own guard, ahead of its includes: one that only includes guarded headers would refuse today
  # and stop refusing once those includes change.
  file(READ "${header}" text)
  string(FIND "${text}" "\n#ifndef ORVEX_DOWN_INTERNAL\n#error " guard)
  string(FIND "${text}" "\n#include " first_include)
  if(guard EQUAL -1 OR (NOT first_include EQUAL -1 AND first_include LESS guard))
    list(APPEND faults "down/${name} has no guard of its own ahead of its includes")
  endif()
  set(source "${WORK_DIR}/private_${name}.cpp")
  file(WRITE "${source}" "#include \"down/${name}\"\n")
  execute_process(COMMAND "${CXX}" -std=c++20 -E "-I${SOURCE_DIR}" "${source}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE errors)
  if(rc EQUAL 0 OR NOT errors MATCHES "engine-private header")
    list(APPEND faults "down/${name} compiles outside the engine")
  endif()
endforeach()

foreach(header ${public_headers})
  get_filename_component(name "${header}" NAME)
  set(source "${WORK_DIR}/public_${name}.cpp")
  file(WRITE "${source}" "#include \"down/include/${name}\"\n")
  execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only -Wall -Wextra -Werror "-I${SOURCE_DIR}"
    "-I${SOURCE_DIR}/down/include" "${source}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    list(APPEND faults "down/include/${name} does not compile on its own:\n${errors}")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH private_headers private_count)
list(LENGTH public_headers public_count)
message(STATUS "${private_count} private headers refused, ${public_count} public headers compiled")
