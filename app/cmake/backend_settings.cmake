# The build's backend and what guards it: the site and backend address, the certificate pins of
# our hosts, the crash-report address, and VELMORVPN_LAB, the build of the network lab, the demo
# and the tests. Included by the top-level CMakeLists.txt before anything else is configured (and
# by the configure test in app/tests).
#
# Whatever the build type, a backend that is neither loopback nor on the lab's own domain needs
# its pins here, and https: the security policy that may add pins comes over that connection. A
# Release build also needs an https backend that is no loopback host, with pins of its own.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/pinned_key.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/release_backend_check.cmake)

# A reserved name that only the lab's backend answers (tools/local_backend maps it to its
# addresses); no real service can live under it.
set(VELMORVPN_LAB_DOMAIN "velmorvpn.example")

set(VELMORVPN_SITE_DOMAIN "${VELMORVPN_LAB_DOMAIN}" CACHE STRING "The service's site domain")
set(VELMORVPN_BETA_HOST "beta.${VELMORVPN_SITE_DOMAIN}" CACHE STRING "The beta environment's host")
set(BACKEND_BASE_URL "https://${VELMORVPN_SITE_DOMAIN}/velmorvpnapi" CACHE STRING
    "Backend base address (may be empty)")
set(VELMORVPN_CERT_PINS "" CACHE STRING "Certificate pins of our own hosts: ';'-separated host=sha256/<base64 SPKI digest>; \
any build whose backend is not loopback or on the lab's domain needs its backend's")
set(VELMORVPN_CRASH_REPORT_DSN "" CACHE STRING "Address (DSN) of the crash-report service; empty turns the client off")
option(VELMORVPN_LAB "Build for the network lab, the demo and the tests: pin the key of this build tree that the lab's \
backend serves for the site and its beta host, and report crashes to a loopback address (only on the lab's domain)" OFF)

# Whether `host` (lower case, no port) is loopback or on the lab's domain.
function(velmor_is_lab_host host out)
  string(REPLACE "." "\\." lab_domain "${VELMORVPN_LAB_DOMAIN}")
  if(host MATCHES "^(localhost|127\\.[0-9.]+|\\[::1\\])$" OR host MATCHES "\\.localhost$"
     OR host MATCHES "^(.+\\.)?${lab_domain}$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(VELMORVPN_LAB)
  foreach(host IN ITEMS "${VELMORVPN_SITE_DOMAIN}" "${VELMORVPN_BETA_HOST}")
    string(TOLOWER "${host}" host)
    velmor_is_lab_host("${host}" lab_host)
    if(NOT lab_host)
      message(FATAL_ERROR "VELMORVPN_LAB pins a key of this build tree, so it is for the lab's domain "
                          "(${VELMORVPN_LAB_DOMAIN}) only, not for '${host}': configure a real site with "
                          "-DVELMORVPN_LAB=OFF and its own VELMORVPN_CERT_PINS")
    endif()
  endforeach()
  # The key the lab's backend serves (tools/local_backend/lab.sh finds it beside the backend
  # binary): the lab's client is pinned from its first request, as a real one is.
  velmor_pinned_key(${CMAKE_BINARY_DIR}/tools/local_backend/lab_tls "/CN=${VELMORVPN_SITE_DOMAIN}"
    "DNS:${VELMORVPN_SITE_DOMAIN},DNS:${VELMORVPN_BETA_HOST}" _velmor_lab_pin)
  list(APPEND VELMORVPN_CERT_PINS "${VELMORVPN_SITE_DOMAIN}=${_velmor_lab_pin}"
    "${VELMORVPN_BETA_HOST}=${_velmor_lab_pin}")
  # Nothing listens there but the crash-record lab test; no report leaves the machine.
  if(VELMORVPN_CRASH_REPORT_DSN STREQUAL "")
    set(VELMORVPN_CRASH_REPORT_DSN "http://0123456789abcdef0123456789abcdef@127.0.0.1:47391/1")
  endif()
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  velmor_check_release_backend("${BACKEND_BASE_URL}")
  velmor_check_backend_pins("${BACKEND_BASE_URL}" "${VELMORVPN_CERT_PINS}")
elseif(NOT BACKEND_BASE_URL STREQUAL "")
  velmor_url_host("${BACKEND_BASE_URL}" _velmor_backend_host)
  velmor_is_lab_host("${_velmor_backend_host}" _velmor_lab_backend)
  if(NOT _velmor_lab_backend)
    if(NOT BACKEND_BASE_URL MATCHES "^https://")
      message(FATAL_ERROR "BACKEND_BASE_URL '${BACKEND_BASE_URL}' is no https address: a backend other than "
                          "loopback or the lab's needs https and certificate pins, whatever the build type")
    endif()
    velmor_check_backend_pins("${BACKEND_BASE_URL}" "${VELMORVPN_CERT_PINS}")
  endif()
endif()
