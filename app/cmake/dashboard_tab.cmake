# The dashboard tab: its rules and watchdog, the connect button, the dashboard and its
# placeholders, the connection problem dialogs, the disconnect and double-VPN dialogs.

set(VELMORVPN_ROUTER_HOST "velmor.router" CACHE STRING "Host name of a router running the VPN, whose local page exempts a device")
if(NOT VELMORVPN_ROUTER_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  message(FATAL_ERROR "VELMORVPN_ROUTER_HOST \"${VELMORVPN_ROUTER_HOST}\" is not a host name")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/dashboard_config.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/ui/dashboard/dashboard_config.h @ONLY)

target_sources(velmorvpn-app PRIVATE
  ui/dashboard/dashboard_model.cpp
  ui/dashboard/connect_button.cpp
  ui/dashboard/dialog_button.cpp
  ui/dashboard/connection_dialogs.cpp
  ui/dashboard/confirm_dialogs.cpp
  ui/dashboard/dashboard_entrance.cpp
  ui/dashboard/dashboard_page.cpp
  ui/dashboard/dashboard_prompts.cpp
  ui/dashboard/dashboard_tab.cpp
)

if(VELMORVPN_BUILD_TESTS)
  # Widgets offscreen, in virtual time, over fake view models.
  velmor_add_gtest(dashboard_tab_tests GUI
    SOURCES ui/dashboard/tests/dashboard_model_test.cpp ui/dashboard/tests/dashboard_tab_test.cpp
            ui/dashboard/tests/connect_button_test.cpp ui/dashboard/tests/dashboard_dialogs_test.cpp
    LIBS app_test_support wireguard_plugin Qt6::Test
    LABEL ui)
endif()
