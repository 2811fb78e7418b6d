# The main window's logic that needs no screen: the tray service and its host, the usage ping, the
# update check with the update banner's model, and the first-run prompts' sequence.

set(VELMORVPN_PACKAGES_HOST "${VELMORVPN_SITE_DOMAIN}" CACHE STRING "Host of the package feed the update check reads")
set(VELMORVPN_UPDATE_FEED_PATH "/linux/SHA256SUMS" CACHE STRING "Path of the package feed (a checksum list) on the packages host")
set(VELMORVPN_UPDATE_FILE_PATTERN "velmorvpn_X.Y.Z[-B]_amd64.deb" CACHE STRING
  "Names of the packages in the feed: X.Y.Z is the version, an optional [<separator>B] right after it the build")
set(VELMORVPN_ANALYTICS_HOST "${VELMORVPN_SITE_DOMAIN}" CACHE STRING "Host of the website whose analytics take the usage ping")
set(VELMORVPN_ANALYTICS_WEBSITE_ID "" CACHE STRING "Identifier of the analytics site (a UUID); empty sends no usage ping")
set(VELMORVPN_ANALYTICS_APP_HOST "app.${VELMORVPN_SITE_DOMAIN}" CACHE STRING "Host name the usage ping reports")

string(FIND "${VELMORVPN_UPDATE_FILE_PATTERN}" "X.Y.Z" _velmor_version_at)
string(REGEX MATCHALL "X\\.Y\\.Z" _velmor_versions "${VELMORVPN_UPDATE_FILE_PATTERN}")
list(LENGTH _velmor_versions _velmor_version_count)
if(_velmor_version_at LESS 0 OR NOT _velmor_version_count EQUAL 1)
  message(FATAL_ERROR "VELMORVPN_UPDATE_FILE_PATTERN \"${VELMORVPN_UPDATE_FILE_PATTERN}\" must hold X.Y.Z exactly once")
endif()
if(NOT VELMORVPN_UPDATE_FEED_PATH MATCHES "^/")
  message(FATAL_ERROR "VELMORVPN_UPDATE_FEED_PATH \"${VELMORVPN_UPDATE_FEED_PATH}\" must begin with /")
endif()
foreach(_velmor_host VELMORVPN_PACKAGES_HOST VELMORVPN_ANALYTICS_HOST VELMORVPN_ANALYTICS_APP_HOST)
  if(NOT ${_velmor_host} MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    message(FATAL_ERROR "${_velmor_host} \"${${_velmor_host}}\" is not a host name")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/main_logic_config.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/services/main_logic_config.h @ONLY)

target_sources(velmorvpn-app PRIVATE
  services/tray/tray_content.cpp
  services/tray/desktop_tray_service.cpp
  services/tray/system_tray_adapters.cpp
  services/analytics/analytics.cpp
  services/update/mac_direct_update_check.cpp
  services/update/update_banner_model.cpp
  ui/tray/desktop_tray_host.cpp
  ui/prompts/first_run_prompts.cpp
)

if(VELMORVPN_BUILD_TESTS)
  velmor_add_gtest(app_tray_tests SOURCES tests/tray_content_test.cpp tests/desktop_tray_service_test.cpp
    LIBS app_test_support)
  velmor_add_gtest(app_update_check_tests SOURCES tests/update_check_test.cpp tests/update_banner_model_test.cpp
    LIBS app_test_support)
  velmor_add_gtest(app_usage_ping_tests SOURCES tests/analytics_test.cpp LIBS app_test_support wireguard_plugin)
  # Widgets offscreen, in virtual time.
  velmor_add_gtest(app_main_logic_ui_tests GUI SOURCES tests/desktop_tray_host_test.cpp tests/first_run_prompts_test.cpp
    LIBS app_test_support wireguard_plugin LABEL ui)
endif()

if(VELMORVPN_BUILD_TESTS)
  # The tray on real desktops under Xvfb: an XEmbed tray (trayer) and a StatusNotifierWatcher on a
  # private session bus, through a probe program.
  pkg_check_modules(VELMOR_TRAY_XCB REQUIRED IMPORTED_TARGET xcb)
  add_executable(tray_probe tests/tray_probe.cpp)
  target_link_libraries(tray_probe PRIVATE velmorvpn-app Qt6::Widgets velmor_warnings)
  velmor_add_gtest(app_tray_desktop_tests SOURCES tests/tray_desktop_test.cpp
    LIBS velmor_testing Qt6::DBus PkgConfig::VELMOR_TRAY_XCB LABEL ui)
  add_dependencies(app_tray_desktop_tests tray_probe)
  target_compile_definitions(app_tray_desktop_tests PRIVATE VELMOR_TRAY_PROBE="$<TARGET_FILE:tray_probe>")
endif()
