# The settings tab, the language panel, the account security and active sessions panels, the
# licences dialog.
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)

target_sources(velmorvpn-app PRIVATE
  ui/settings/settings_card.cpp
  ui/settings/language_model.cpp
  ui/settings/language_panel.cpp
  ui/settings/device_list_model.cpp
  ui/settings/device_list_block.cpp
  ui/settings/password_change_model.cpp
  ui/settings/account_panels.cpp
  ui/settings/licences_dialog.cpp
  ui/settings/settings_tab.cpp
  ui/settings/settings_tab_sources.cpp
  ui/settings/sign_out_action.cpp
)
target_link_libraries(velmorvpn-app PRIVATE ICU::uc ICU::i18n)

if(VELMORVPN_BUILD_TESTS)
  # The rules without widgets, and the tab and its panels offscreen in virtual time.
  velmor_add_gtest(settings_tab_tests GUI
    SOURCES ui/settings/tests/settings_models_test.cpp ui/settings/tests/settings_tab_test.cpp
            ui/settings/tests/account_panels_test.cpp ui/settings/tests/active_sessions_test.cpp
    LIBS app_test_support wireguard_plugin Qt6::Test
    LABEL ui)

  # The registered devices against the local backend in-process over loopback HTTPS.
  velmor_add_gtest(settings_devices_lab_tests GUI
    SOURCES ui/settings/tests/devices_lab_test.cpp ${PROJECT_SOURCE_DIR}/tools/local_backend/tests/backend_fixture.cpp
    LIBS app_test_support wireguard_plugin velmor_local_backend Qt6::Test
    LABEL ui)
  target_include_directories(settings_devices_lab_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/local_backend/tests)
endif()
