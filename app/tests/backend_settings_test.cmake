# Configures a tiny project that includes the build's backend settings as the top-level project
# does, once per case, and checks what the configure accepts and what it compiles in:
#   cmake -DSETTINGS_MODULE=<backend_settings.cmake> -DWORK_DIR=<scratch dir> -P <this file>
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/probe")
file(WRITE "${WORK_DIR}/probe/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(probe NONE)
option(VELMORVPN_BUILD_TESTS \"\" ON)
include(\"${SETTINGS_MODULE}\")
file(WRITE \"\${CMAKE_BINARY_DIR}/pins.txt\" \"\${VELMORVPN_CERT_PINS}\")
file(WRITE \"\${CMAKE_BINARY_DIR}/dsn.txt\" \"\${VELMORVPN_CRASH_REPORT_DSN}\")
")

set(good "sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=")
set(loopback_dsn "http://0123456789abcdef0123456789abcdef@127.0.0.1:47391/1")
set(real_dsn "https://0123456789abcdef0123456789abcdef@crash.vpn.example.com/2")
# Each case: outcome|what|crash address|cache arguments, '!'-separated. What: for a refused case,
# a piece of the configure's error; for an accepted one, the pins compiled in ("lab" for the
# build tree's lab key pinned for the site and its beta host; a table's ';' written ',').
set(cases
  # A real site without pins is refused whatever the build type; Debian's tools pass None.
  "refused|None|no pin for vpn.example.com||-DVELMORVPN_SITE_DOMAIN=vpn.example.com"
  "refused|RelWithDebInfo|no pin for vpn.example.com||-DVELMORVPN_SITE_DOMAIN=vpn.example.com"
  "refused|MinSizeRel|no pin for vpn.example.com||-DVELMORVPN_SITE_DOMAIN=vpn.example.com"
  "refused|Debug|no pin for vpn.example.com||-DVELMORVPN_SITE_DOMAIN=vpn.example.com"
  "refused|Release|no pin for vpn.example.com||-DVELMORVPN_SITE_DOMAIN=vpn.example.com"
  # Its backend on another host than the pinned site.
  "refused|None|no pin for api.vpn.example.com||-DVELMORVPN_SITE_DOMAIN=vpn.example.com!-DBACKEND_BASE_URL=https://api.vpn.example.com/api!-DVELMORVPN_CERT_PINS=vpn.example.com=${good}"
  # Plain http to a real host: no pin could hold.
  "refused|Debug|is no https address||-DBACKEND_BASE_URL=http://api.vpn.example.com/api!-DVELMORVPN_CERT_PINS=api.vpn.example.com=${good}"
  # A host that only ends like the lab's domain.
  "refused|Debug|no pin for api.velmorvpn.example.com||-DBACKEND_BASE_URL=https://api.velmorvpn.example.com/api"
  # The lab's key must never pin a real site.
  "refused|Debug|for the lab's domain (velmorvpn.example) only||-DVELMORVPN_LAB=ON!-DVELMORVPN_SITE_DOMAIN=vpn.example.com!-DVELMORVPN_CERT_PINS=vpn.example.com=${good}"
  "refused|Debug|not for 'beta.vpn.example.com'||-DVELMORVPN_LAB=ON!-DVELMORVPN_BETA_HOST=beta.vpn.example.com"
  # A real site with its pins, and the crash address it names.
  "accepted|None|vpn.example.com=${good}|${real_dsn}|-DVELMORVPN_SITE_DOMAIN=vpn.example.com!-DVELMORVPN_CERT_PINS=vpn.example.com=${good}!-DVELMORVPN_CRASH_REPORT_DSN=${real_dsn}"
  "accepted|RelWithDebInfo|api.vpn.example.com=${good}||-DVELMORVPN_SITE_DOMAIN=vpn.example.com!-DBACKEND_BASE_URL=https://user@API.vpn.example.com.:8443/api!-DVELMORVPN_CERT_PINS=api.vpn.example.com=${good}"
  # Without the lab option nothing of the lab: no pin of the tree, no loopback crash address,
  # tests or not.
  "accepted|Debug|||-DVELMORVPN_BUILD_TESTS=ON"
  "accepted|RelWithDebInfo|||-DVELMORVPN_BUILD_TESTS=ON"
  "accepted|Debug|||-DBACKEND_BASE_URL=https://127.0.0.1:8443/api"
  "accepted|Debug|||-DBACKEND_BASE_URL="
  # The lab option, whatever the build type and the tests flag.
  "accepted|Debug|lab|${loopback_dsn}|-DVELMORVPN_LAB=ON!-DVELMORVPN_BUILD_TESTS=OFF"
  "accepted|RelWithDebInfo|lab|${loopback_dsn}|-DVELMORVPN_LAB=ON"
  "accepted|Release|lab|${loopback_dsn}|-DVELMORVPN_LAB=ON"
  "accepted|Debug|lab|${real_dsn}|-DVELMORVPN_LAB=ON!-DVELMORVPN_CRASH_REPORT_DSN=${real_dsn}")

# What an accepted case compiles in: the pins and the crash address.
macro(check_compiled_in)
  file(READ "${build}/pins.txt" pins)
  file(READ "${build}/dsn.txt" dsn)
  if(expected_pins STREQUAL "lab")
    set(pin_shape "sha256/[A-Za-z0-9+/]+=")
    if(NOT pins MATCHES "^velmorvpn\\.example=(${pin_shape});beta\\.velmorvpn\\.example=(${pin_shape})$"
       OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
      message(SEND_ERROR "${what}: pins '${pins}', expected the lab key's pin for the site and its beta host")
      set(wrong 1)
    endif()
  elseif(NOT pins STREQUAL expected_pins)
    message(SEND_ERROR "${what}: pins '${pins}', expected '${expected_pins}'")
    set(wrong 1)
  endif()
  if(NOT dsn STREQUAL expected_dsn)
    message(SEND_ERROR "${what}: crash address '${dsn}', expected '${expected_dsn}'")
    set(wrong 1)
  endif()
endmacro()

set(failures 0)
set(number 0)
foreach(test_case IN LISTS cases)
  math(EXPR number "${number} + 1")
  string(REPLACE "|" ";" fields "${test_case}")
  list(GET fields 0 expect)
  list(GET fields 1 build_type)
  list(GET fields 2 expected_pins) # or the error of a refused case
  list(GET fields 3 expected_dsn)
  list(GET fields 4 arguments)
  string(REPLACE "!" ";" arguments "${arguments}")
  string(REPLACE "," ";" expected_pins "${expected_pins}")
  set(build "${WORK_DIR}/build-${number}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK_DIR}/probe" -B "${build}" "-DCMAKE_BUILD_TYPE=${build_type}"
                          ${arguments}
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  set(what "case ${number} (${build_type} ${arguments})")
  set(wrong 0)
  if(expect STREQUAL "refused")
    string(REGEX REPLACE "[ \n]+" " " errors "${errors}")
    string(FIND "${errors}" "${expected_pins}" at)
    if(result EQUAL 0)
      message(SEND_ERROR "${what}: configured, but should be refused")
      set(wrong 1)
    elseif(at EQUAL -1)
      message(SEND_ERROR "${what}: refused, but not for '${expected_pins}': ${errors}")
      set(wrong 1)
    endif()
  elseif(NOT result EQUAL 0)
    message(SEND_ERROR "${what}: refused, but should configure:\n${errors}")
    set(wrong 1)
  else()
    check_compiled_in()
  endif()
  math(EXPR failures "${failures} + ${wrong}")
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${number} cases judged wrongly")
endif()
