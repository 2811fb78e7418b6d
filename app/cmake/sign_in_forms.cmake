# The sign-in forms: the methods screen, password sign-in and reset, the e-mail step with its
# code screen, and registration.
target_sources(velmorvpn-app PRIVATE
  ui/sign_in/sign_in_forms.cpp
  ui/sign_in/sign_in_methods_screen.cpp
  ui/sign_in/login_screen.cpp
  ui/sign_in/reset_password_screen.cpp
  ui/sign_in/email_step_screen.cpp
  ui/sign_in/email_code_screen.cpp
  ui/sign_in/registration_screen.cpp
)

if(VELMORVPN_BUILD_TESTS)
  velmor_add_gtest(sign_in_form_tests GUI
    SOURCES ui/sign_in/tests/sign_in_forms_test.cpp
    LIBS app_test_support wireguard_plugin PkgConfig::QRENCODE Qt6::Test
    LABEL ui)
endif()

if(VELMORVPN_BUILD_TESTS)
  velmor_add_gtest(sign_in_forms_lab_tests GUI
    SOURCES ui/sign_in/tests/sign_in_forms_lab_test.cpp ${PROJECT_SOURCE_DIR}/tools/local_backend/tests/backend_fixture.cpp
    LIBS app_test_support wireguard_plugin velmor_local_backend Qt6::Test
    LABEL ui)
  target_include_directories(sign_in_forms_lab_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/local_backend/tests)
endif()
