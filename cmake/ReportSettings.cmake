# A build of the product configuration must not go out posting to loopback with the demo key and no
# secret. orvex_check_report_settings sets out_var to the message that refuses such a build, or to
# "" when the settings are acceptable: any settings for the demo configuration or for a build that
# says it is for development and tests. An empty URL switches the reports off (nothing is posted),
# which needs no key or secret.
function(orvex_check_report_settings config development url key secret out_var)
  set(problems "")
  if(config STREQUAL "default" AND NOT development AND NOT url STREQUAL "")
    if(secret STREQUAL "")
      list(APPEND problems "ORVEX_REPORT_SECRET is empty")
    endif()
    string(LENGTH "${key}" key_length)
    if(NOT key MATCHES "^[0-9A-Fa-f]+$" OR NOT key_length EQUAL 32)
      list(APPEND problems "ORVEX_REPORT_APP_KEY \"${key}\" is not 32 hexadecimal digits")
    endif()
    string(TOLOWER "${url}" lower_url)
    if(lower_url MATCHES "^[a-z]*:?/*(127\\.|localhost([:/]|$)|\\[::1\\]|\\[0*:0*:0*:0*:0*:0*:0*:0*1\\]|0\\.0\\.0\\.0)")
      list(APPEND problems "ORVEX_REPORT_URL \"${url}\" is a loopback address")
    endif()
  endif()
  if(problems)
    list(JOIN problems "\n  " text)
    set(${out_var} "The default configuration builds the product, and its report settings are not a product's:\n  ${text}\nGive the statistics endpoint, key and secret (-DORVEX_REPORT_URL=... -DORVEX_REPORT_APP_KEY=... -DORVEX_REPORT_SECRET=...), or switch the reports off with an empty -DORVEX_REPORT_URL=, or say that the build is for development and tests with -DORVEX_DEVELOPMENT=ON, or build the demo configuration (-DORVEX_CONFIG=demo)." PARENT_SCOPE)
  else()
    set(${out_var} "" PARENT_SCOPE)
  endif()
endfunction()
