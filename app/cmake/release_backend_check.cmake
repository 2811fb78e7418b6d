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

# The host of an address (lower case, without user, port or the root's trailing dot); empty when
# `url` is no scheme://host address.
function(velmor_url_host url out)
  set(host "")
  if(url MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://([^/?#]*)")
    string(REGEX REPLACE "^.*@" "" host "${CMAKE_MATCH_1}")
    string(REGEX REPLACE ":[0-9]*$" "" host "${host}")
    string(REGEX REPLACE "\\.+$" "" host "${host}")
    string(TOLOWER "${host}" host)
  endif()
  set(${out} "${host}" PARENT_SCOPE)
endfunction()

# Its host needs real pins in the build's table (VELMORVPN_CERT_PINS, ';'-separated
# host=sha256/<base64 SPKI digest>): the security policy comes over that connection, so the build's
# pins are the ones in force for it.
function(velmor_check_backend_pins url pins)
  velmor_url_host("${url}" host)
  set(found 0)
  foreach(entry IN LISTS pins)
    string(FIND "${entry}" "=" separator)
    if(separator LESS 0)
      set(entry_host "${entry}")
      set(pin "")
    else()
      string(SUBSTRING "${entry}" 0 ${separator} entry_host)
      math(EXPR separator "${separator} + 1")
      string(SUBSTRING "${entry}" ${separator} -1 pin)
    endif()
    string(STRIP "${entry_host}" entry_host)
    string(REGEX REPLACE "\\.+$" "" entry_host "${entry_host}")
    string(TOLOWER "${entry_host}" entry_host)
    string(STRIP "${pin}" pin)
    if(NOT entry_host STREQUAL host)
      continue()
    endif()
    string(LENGTH "${pin}" length)
    if(NOT pin MATCHES "^sha256/[A-Za-z0-9+/]+=$" OR NOT length EQUAL 51)
      message(FATAL_ERROR "VELMORVPN_CERT_PINS has a malformed pin for ${host}: '${pin}' "
                          "(expected sha256/<base64 SHA-256 digest of the SubjectPublicKeyInfo>)")
    endif()
    string(SUBSTRING "${pin}" 7 43 digest)
    if(digest MATCHES "^(A+|B+|C+|D+)$")
      message(FATAL_ERROR "VELMORVPN_CERT_PINS has a stand-in pin for ${host}: '${pin}'")
    endif()
    set(found 1)
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "VELMORVPN_CERT_PINS has no pin for ${host}: the build needs its backend's "
                        "certificate pins (host=sha256/<base64 SPKI digest>, ';'-separated)")
  endif()
endfunction()

# Run as a script, it checks one address (cmake -DVELMOR_CHECK_URL=<address> -P <this file>), or
# an address's pins (-DVELMOR_CHECK_PINS=<table> as well).
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED VELMOR_CHECK_URL)
  if(DEFINED VELMOR_CHECK_PINS)
    velmor_check_backend_pins("${VELMOR_CHECK_URL}" "${VELMOR_CHECK_PINS}")
  else()
    velmor_check_release_backend("${VELMOR_CHECK_URL}")
  endif()
endif()
