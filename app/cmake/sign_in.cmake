# The sign-in card and social buttons, the social sign-in sheet, the device sign-in screen with
# its QR code, the approval of another device, and the way from a sign-in to the dashboard.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)

target_sources(velmorvpn-app PRIVATE
  ui/sign_in/sign_in_navigation.cpp
  ui/sign_in/sign_in_parts.cpp
  ui/sign_in/qr_tile.cpp
  ui/sign_in/auth_card_shell.cpp
  ui/sign_in/desktop_social_sign_in_sheet.cpp
  ui/sign_in/device_sign_in_screen.cpp
  ui/sign_in/approve_device_screen.cpp
)
target_link_libraries(velmorvpn-app PRIVATE PkgConfig::QRENCODE)

if(VELMORVPN_BUILD_TESTS)
  velmor_add_gtest(sign_in_screen_tests GUI
    SOURCES ui/sign_in/tests/sign_in_navigation_test.cpp ui/sign_in/tests/sign_in_card_test.cpp
            ui/sign_in/tests/device_sign_in_screen_test.cpp ui/sign_in/tests/approve_device_screen_test.cpp
    LIBS app_test_support wireguard_plugin PkgConfig::QRENCODE Qt6::Test
    LABEL ui)
  # Over the product's session, which the shell builds: the source sits with the shell's tests.
  velmor_add_gtest(sign_in_session_tests GUI
    SOURCES tests/sign_in_session_test.cpp
    LIBS app_test_support wireguard_plugin Qt6::Test
    LABEL ui)
endif()
