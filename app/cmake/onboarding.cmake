# The onboarding screens: welcome, the VPN-profile step with its guides, the notifications step,
# and the pieces they share.
target_sources(velmorvpn-app PRIVATE
  ui/onboarding/onboarding_parts.cpp
  ui/onboarding/vpn_profile_model.cpp
  ui/onboarding/vpn_profile_guide.cpp
  ui/onboarding/vpn_permission_screen.cpp
  ui/onboarding/welcome_screen.cpp
  ui/onboarding/notification_permission_screen.cpp
  ui/onboarding/onboarding_sources.cpp
)

if(VELMORVPN_BUILD_TESTS)
  velmor_add_gtest(onboarding_tests GUI
    SOURCES ui/onboarding/tests/vpn_profile_model_test.cpp ui/onboarding/tests/vpn_permission_screen_test.cpp
            ui/onboarding/tests/welcome_screen_test.cpp ui/onboarding/tests/notification_permission_screen_test.cpp
            ui/onboarding/tests/vpn_profile_step_session_test.cpp ui/onboarding/tests/busy_buttons_test.cpp
    LIBS app_test_support Qt6::Test
    LABEL ui)
endif()
