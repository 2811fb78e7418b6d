# A release build must talk to a real backend over HTTPS: an empty address, another scheme or a
# loopback host is refused at configure time, before anything is built.
function(velmor_check_release_backend url)
  if(url STREQUAL "")
    message(FATAL_ERROR "BACKEND_BASE_URL is empty: a release build needs the backend's https address")
  endif()
  if(NOT url MATCHES "^https://[^/?#]")
    message(FATAL_ERROR "BACKEND_BASE_URL '${url}' is not an https address")
  endif()
  string(REGEX REPLACE "^https://([^/?#]*).*$" "\\1" authority "${url}")
  string(REGEX REPLACE "^.*@" "" authority "${authority}")
  string(TOLOWER "${authority}" authority)
  if(authority MATCHES "^(localhost|127\\.[0-9.]+|0\\.0\\.0\\.0|10\\.0\\.2\\.2|\\[::1?\\])(:[0-9]*)?$"
     OR authority MATCHES "\\.localhost\\.?(:[0-9]*)?$"
     OR url MATCHES "localhost|127\\.0\\.0\\.1|10\\.0\\.2\\.2|0\\.0\\.0\\.0")
    message(FATAL_ERROR "BACKEND_BASE_URL '${url}' names a loopback host: a release build needs the real backend")
  endif()
endfunction()

# Run as a script (cmake -DVELMOR_CHECK_URL=<address> -P <this file>), it checks one address.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED VELMOR_CHECK_URL)
  velmor_check_release_backend("${VELMOR_CHECK_URL}")
endif()
