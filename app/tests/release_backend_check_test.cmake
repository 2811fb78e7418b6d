# The configure-time check of a release build's backend address, one address at a time:
# cmake -DCHECK_SCRIPT=<release_backend_check.cmake> -P <this file>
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
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} addresses judged wrongly")
endif()
