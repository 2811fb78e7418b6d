# Account session: AuthCubit, renewal and sign-out, password and e-mail operations, auth view model.
target_sources(velmorvpn-app PRIVATE
  blocs/auth/auth_cubit_state.cpp
  blocs/auth/auth_cubit.cpp
  blocs/auth/auth_cubit_biometric.cpp
  core/password_rule.cpp
  core/viewmodels/auth_viewmodel.cpp
  # Shown by the screens that ask for a finger.
  ui/common/fingerprint_prompt.cpp
)
# fprintd, for fingerprint unlock where it is installed.
target_link_libraries(velmorvpn-app PRIVATE Qt6::DBus)

if(VELMORVPN_BUILD_TESTS)
  velmor_add_gtest(app_auth_tests SOURCES tests/auth_cubit_test.cpp LIBS app_test_support)
  velmor_add_gtest(app_auth_viewmodel_tests SOURCES tests/auth_viewmodel_test.cpp LIBS app_test_support)
  # The fingerprint check's D-Bus calls against a stand-in for fprintd on the private session bus
  # (each case claims fprintd's one bus name; the cases share one process, so one at a time).
  velmor_add_gtest(app_fprintd_tests SOURCES tests/fprintd_bus_test.cpp LIBS app_test_support Qt6::DBus
    LABEL keychain)
endif()

if(VELMORVPN_BUILD_TESTS)
  # Against the local backend in-process over loopback HTTPS; once with an in-memory keychain
  # and once with the real one (inside the private keyring session of scripts/test).
  set(VELMOR_AUTH_LAB_SOURCES
    tests/auth_lab_test.cpp
    ${PROJECT_SOURCE_DIR}/tools/local_backend/tests/backend_fixture.cpp)
  velmor_add_gtest(app_auth_lab_tests SOURCES ${VELMOR_AUTH_LAB_SOURCES}
    LIBS app_test_support velmor_local_backend)
  target_include_directories(app_auth_lab_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/local_backend/tests)
  velmor_add_gtest(app_auth_lab_keychain_tests SOURCES ${VELMOR_AUTH_LAB_SOURCES}
    LIBS app_test_support velmor_local_backend LABEL keychain)
  target_include_directories(app_auth_lab_keychain_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/local_backend/tests)
  target_compile_definitions(app_auth_lab_keychain_tests PRIVATE VELMOR_AUTH_LAB_KEYCHAIN)
endif()
