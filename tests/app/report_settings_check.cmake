# cmake -P: the configure-time check of the report settings over a table of cases.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ReportSettings.cmake)

set(good_url "https://stats.example.net/mobile/event")
set(good_key "0123456789abcdefABCDEF0123456789")
set(failures 0)
# name | config | development | url | key | secret | refused
foreach(row
    "demo settings in a product build|default|OFF|http://127.0.0.1:8089/mobile/event|aldmoor-demo-key||1"
    "product settings|default|OFF|${good_url}|${good_key}|s3cret|0"
    "empty secret|default|OFF|${good_url}|${good_key}||1"
    "key of 31 digits|default|OFF|${good_url}|0123456789abcdefABCDEF012345678|s3cret|1"
    "key of 33 digits|default|OFF|${good_url}|0123456789abcdefABCDEF01234567890|s3cret|1"
    "key not hexadecimal|default|OFF|${good_url}|0123456789abcdefABCDEF012345678g|s3cret|1"
    "loopback 127.0.0.2|default|OFF|http://127.0.0.2:80/mobile/event|${good_key}|s3cret|1"
    "localhost|default|OFF|http://LOCALHOST/mobile/event|${good_key}|s3cret|1"
    "IPv6 loopback|default|OFF|http://[::1]:8089/mobile/event|${good_key}|s3cret|1"
    "host that only starts with localhost|default|OFF|http://localhost.example.net/mobile/event|${good_key}|s3cret|0"
    "reports switched off (empty URL)|default|OFF||||0"
    "reports switched off, key and secret unused|default|OFF||${good_key}|s3cret|0"
    "development build|default|ON|http://127.0.0.1:8089/mobile/event|aldmoor-demo-key||0"
    "demo configuration|demo|OFF|http://127.0.0.1:8089/mobile/event|aldmoor-demo-key||0")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 config)
  list(GET fields 2 development)
  list(GET fields 3 url)
  list(GET fields 4 key)
  list(GET fields 5 secret)
  list(GET fields 6 refused)
  orvex_check_report_settings("${config}" "${development}" "${url}" "${key}" "${secret}" message)
  if(message)
    set(got 1)
  else()
    set(got 0)
  endif()
  if(NOT got EQUAL refused)
    message(SEND_ERROR "${name}: refused ${got}, expected ${refused}: ${message}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
message(STATUS "report settings check: all cases as expected")
