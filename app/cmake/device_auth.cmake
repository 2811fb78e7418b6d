# Device authorization: the device-flow client, the device-code sign-in run, the browser-based
# social sign-in's logic and the approval of another device's code.

set(VELMORVPN_DEVICE_SIGN_IN_CLIENT_ID "L" CACHE STRING
  "This desktop client's id in device-code and browser-based social sign-in; blank hides both")

configure_file(${CMAKE_CURRENT_LIST_DIR}/device_auth_config.h.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/device_auth/device_auth_config.h @ONLY)

target_sources(velmorvpn-app PRIVATE
  blocs/device_auth/device_flow_auth_service.cpp
  blocs/device_auth/tv_code_sign_in_cubit.cpp
  blocs/device_auth/desktop_social_auth.cpp
  blocs/device_auth/device_approval.cpp
)

if(VELMORVPN_BUILD_TESTS)
  # Against a loopback server through the session's Api, in virtual time.
  velmor_add_gtest(app_device_auth_tests
    SOURCES tests/device_flow_test.cpp tests/tv_code_sign_in_test.cpp tests/desktop_social_auth_test.cpp
      tests/device_approval_test.cpp
    LIBS app_test_support)
endif()

if(VELMORVPN_BUILD_TESTS)
  # Whole runs against the local backend in-process over loopback HTTPS, in virtual time.
  velmor_add_gtest(app_device_auth_lab_tests
    SOURCES tests/device_auth_lab_test.cpp ${PROJECT_SOURCE_DIR}/tools/local_backend/tests/backend_fixture.cpp
    LIBS app_test_support velmor_local_backend)
  target_include_directories(app_device_auth_lab_tests PRIVATE ${PROJECT_SOURCE_DIR}/tools/local_backend/tests)
endif()
