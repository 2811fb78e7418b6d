# Application shell: start-up, environment host, session scope, gates, navigator and overlays,
# the theme state holder.
target_sources(velmorvpn-app PRIVATE
  blocs/theme/theme_cubit.cpp
  navigation/route_table.cpp
  navigation/navigator.cpp
  navigation/overlay_host.cpp
  navigation/session_scope.cpp
  navigation/email_sign_in.cpp
  ui/common/global_utils.cpp
  ui/common/environment_views.cpp
  ui/common/first_frame.cpp
  ui/common/release_error_fallback.cpp
  ui/common/route_pages.cpp
  ui/common/localization_root.cpp
  shell/splash.cpp
  shell/security_checks.cpp
  shell/app_initializer.cpp
  shell/gates.cpp
  shell/gate_pages.cpp
  shell/session_view.cpp
  shell/environment_host.cpp
  shell/startup.cpp
)

if(VELMORVPN_BUILD_TESTS)
  # A key whose pin a test build knows in advance, compiled into the test as the build's pin
  # table would be.
  set(_velmor_pinned_dir ${CMAKE_CURRENT_BINARY_DIR}/test_pinned_tls)
  velmor_pinned_key(${_velmor_pinned_dir} /CN=127.0.0.1 IP:127.0.0.1 _velmor_pinned_pin)

  velmor_add_gtest(app_shell_logic_tests SOURCES tests/shell_logic_test.cpp tests/gates_test.cpp
    LIBS app_test_support)
  add_test(NAME release_backend_check
    COMMAND ${CMAKE_COMMAND} -DCHECK_SCRIPT=${CMAKE_CURRENT_SOURCE_DIR}/cmake/release_backend_check.cmake
            -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/release_backend_check_test.cmake)
  set_tests_properties(release_backend_check PROPERTIES LABELS unit TIMEOUT 60)
  # The backend settings as configures of every build type and option take them (a tiny
  # project each, nothing built).
  add_test(NAME backend_settings_check
    COMMAND ${CMAKE_COMMAND} -DSETTINGS_MODULE=${CMAKE_CURRENT_SOURCE_DIR}/cmake/backend_settings.cmake
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/backend_settings_check
            -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/backend_settings_test.cmake)
  set_tests_properties(backend_settings_check PROPERTIES LABELS unit TIMEOUT 120)
  velmor_add_gtest(app_initializer_tests SOURCES tests/app_initializer_test.cpp LIBS app_test_support velmorvpn_api)
  target_compile_definitions(app_initializer_tests PRIVATE
    VELMOR_TEST_PINNED_CERT="${_velmor_pinned_dir}/cert.pem"
    VELMOR_TEST_PINNED_KEY="${_velmor_pinned_dir}/key.pem"
    VELMOR_TEST_PIN_TABLE="127.0.0.1=${_velmor_pinned_pin}")
endif()

if(VELMORVPN_BUILD_TESTS)
  # Widgets offscreen, in virtual time.
  velmor_add_gtest(app_navigation_tests GUI SOURCES tests/navigation_test.cpp tests/environment_views_test.cpp
    LIBS app_test_support Qt6::Test LABEL ui)
  velmor_add_gtest(app_startup_tests GUI SOURCES tests/startup_test.cpp LIBS app_test_support LABEL ui)
  velmor_add_gtest(app_environment_host_tests GUI SOURCES tests/environment_host_test.cpp tests/session_wiring_test.cpp
    tests/gate_pages_test.cpp
    LIBS app_test_support wireguard_plugin LABEL ui)
endif()
