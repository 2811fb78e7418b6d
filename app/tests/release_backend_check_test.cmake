# The configure-time check of a release build's backend address and of its pins, one case at a
# time: cmake -DCHECK_SCRIPT=<release_backend_check.cmake> -P <this file>
cmake_minimum_required(VERSION 3.25)

set(accepted
  "https://velmorvpn.example/velmorvpnapi"
  "https://api.velmorvpn.example:8443/velmorvpnapi/api"
  "https://127.example/api")
set(refused
  ""
  "http://velmorvpn.example/velmorvpnapi"
  "ftp://velmorvpn.example/"
  "https://"
  "velmorvpn.example/velmorvpnapi"
  "https://localhost/velmorvpnapi"
  "https://LOCALHOST:8443/api"
  "https://127.0.0.1/api"
  "https://127.1.2.3:9000/api"
  "https://[::1]/api"
  "https://0.0.0.0/api"
  "https://10.0.2.2/api"
  "https://user@localhost/api"
  "https://backend.localhost/api"
  "https://velmorvpn.example/10.0.2.2/api")
set(failures 0)
foreach(expect IN ITEMS accepted refused)
  foreach(url IN LISTS ${expect})
    execute_process(COMMAND ${CMAKE_COMMAND} "-DVELMOR_CHECK_URL=${url}" -P ${CHECK_SCRIPT}
      RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
    if(expect STREQUAL "accepted" AND NOT result EQUAL 0)
      message(SEND_ERROR "refused, but should pass: '${url}'")
      math(EXPR failures "${failures} + 1")
    elseif(expect STREQUAL "refused" AND result EQUAL 0)
      message(SEND_ERROR "passed, but should be refused: '${url}'")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()

# The backend's host needs a real pin. Each case: expected outcome|address|pin table (',' stands
# for the table's ';', which would split the case).
set(good "sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=")
set(other "sha256/ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs=")
set(pin_cases
  "refused|https://velmorvpn.example/velmorvpnapi|"
  "refused|https://velmorvpn.example/velmorvpnapi|beta.velmorvpn.example=${good},api.velmorvpn.example=${good}"
  "refused|https://velmorvpn.example/velmorvpnapi|velmorvpn.example=sha256/abc="
  "refused|https://velmorvpn.example/velmorvpnapi|velmorvpn.example=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="
  "refused|https://velmorvpn.example/velmorvpnapi|velmorvpn.example=${good},velmorvpn.example=sha256/abc="
  "refused|https://velmorvpn.example/velmorvpnapi|velmorvpn.example=sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
  "refused|https://velmorvpn.example/velmorvpnapi|velmorvpn.example"
  "refused|https://velmorvpn.example/velmorvpnapi|velmorvpn.example="
  "accepted|https://velmorvpn.example/velmorvpnapi|velmorvpn.example=${good}"
  "accepted|https://velmorvpn.example/velmorvpnapi|beta.velmorvpn.example=${other}, VelmorVPN.example. = ${good} ,velmorvpn.example=${other}"
  "accepted|https://user@API.velmorvpn.example:8443/velmorvpnapi|api.velmorvpn.example=${good}")
foreach(pin_case IN LISTS pin_cases)
  string(REGEX MATCH "^([a-z]+)\\|([^|]*)\\|(.*)$" matched "${pin_case}")
  set(expect "${CMAKE_MATCH_1}")
  set(url "${CMAKE_MATCH_2}")
  string(REPLACE "," ";" pins "${CMAKE_MATCH_3}")
  execute_process(COMMAND ${CMAKE_COMMAND} "-DVELMOR_CHECK_URL=${url}" "-DVELMOR_CHECK_PINS=${pins}" -P ${CHECK_SCRIPT}
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(expect STREQUAL "accepted" AND NOT result EQUAL 0)
    message(SEND_ERROR "refused, but should pass: '${url}' with pins '${pins}'")
    math(EXPR failures "${failures} + 1")
  elseif(expect STREQUAL "refused" AND result EQUAL 0)
    message(SEND_ERROR "passed, but should be refused: '${url}' with pins '${pins}'")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} cases judged wrongly")
endif()
