# VPN engine: error classification, VPN REST service, peer configuration, engine state.
target_sources(velmorvpn-app PRIVATE
  services/vpn_error_handler.cpp
  services/server_details.cpp
  services/vpn_service.cpp
  services/wire_guard/wireguard_config.cpp
  blocs/wire_guard/wire_guard_cubit_state.cpp
  blocs/wire_guard/wire_guard_cubit.cpp
  blocs/wire_guard/wire_guard_cubit_start.cpp
  blocs/wire_guard/wire_guard_cubit_connect.cpp
  blocs/wire_guard/wire_guard_cubit_setup.cpp
  blocs/wire_guard/wire_guard_cubit_readiness.cpp
  blocs/wire_guard/wire_guard_cubit_disconnect.cpp
  blocs/wire_guard/kill_switch_profile_writer.cpp
  blocs/wire_guard/wire_guard_cubit_kill_switch.cpp
  blocs/wire_guard/wire_guard_cubit_live_switch.cpp
  blocs/wire_guard/wire_guard_cubit_transitions.cpp
  config/environment_controller.cpp
  blocs/wire_guard/wire_guard_cubit_recovery.cpp
  services/app_lifecycle.cpp
  blocs/wire_guard/wire_guard_cubit_monitors.cpp
  blocs/wire_guard/wire_guard_cubit_double_vpn.cpp
  blocs/wire_guard/endpoint_validator.cpp
  services/wire_guard/readiness.cpp
)

if(VELMORVPN_BUILD_TESTS)
  velmor_add_gtest(app_vpn_engine_tests
    SOURCES tests/vpn_error_handler_test.cpp tests/wireguard_config_test.cpp tests/wire_guard_cubit_test.cpp
    LIBS app_test_support)
  # The configuration values the client writes against the parser of the service.
  velmor_add_gtest(app_config_values_tests SOURCES tests/config_values_test.cpp
    LIBS app_test_support velmor_wireguard_engine)
  velmor_add_gtest(app_vpn_connect_tests
    SOURCES tests/wire_guard_connect_test.cpp tests/readiness_test.cpp
    LIBS app_test_support)
  velmor_add_gtest(app_vpn_service_tests SOURCES tests/vpn_service_test.cpp LIBS app_test_support)
  velmor_add_gtest(app_vpn_start_tests SOURCES tests/wire_guard_start_test.cpp LIBS app_test_support)
  velmor_add_gtest(app_vpn_live_switch_tests SOURCES tests/wire_guard_live_switch_test.cpp LIBS app_test_support)
  velmor_add_gtest(app_vpn_kill_switch_tests SOURCES tests/wire_guard_kill_switch_test.cpp LIBS app_test_support)
  velmor_add_gtest(app_vpn_monitor_tests SOURCES tests/wire_guard_monitors_test.cpp LIBS app_test_support)
  velmor_add_gtest(app_vpn_transition_tests SOURCES tests/wire_guard_transitions_test.cpp
    LIBS app_test_support velmor_ipc_testing)
  velmor_add_gtest(app_environment_controller_tests SOURCES tests/environment_controller_test.cpp LIBS app_test_support)
  velmor_add_gtest(app_vpn_recovery_tests SOURCES tests/wire_guard_recovery_test.cpp tests/app_lifecycle_test.cpp
    LIBS app_test_support Qt6::DBus)
  velmor_add_gtest(app_vpn_double_vpn_tests SOURCES tests/wire_guard_double_vpn_test.cpp LIBS app_test_support)
  velmor_add_gtest(app_vpn_phase_tests SOURCES tests/wire_guard_phase_test.cpp LIBS app_test_support)

  # The connect road end to end in the lab: the real service, tunnel process and wireguard-go
  # (root; skipped otherwise).
  add_executable(app_connect_lab_client ${PROJECT_SOURCE_DIR}/tests/connect/connect_client.cpp)
  target_link_libraries(app_connect_lab_client PRIVATE velmorvpn-app velmor_testing velmor_warnings)
  velmor_add_lab_test(connect_end_to_end ${PROJECT_SOURCE_DIR}/tests/connect/connect_test.sh
    $<TARGET_FILE:velmorvpn-local-backend> $<TARGET_FILE:velmorvpn-service> $<TARGET_FILE:velmorvpn-tunnel>
    $<TARGET_FILE:app_connect_lab_client>)
  # Connect-to-verified time against the same tunnel brought up by hand; run by hand, never by
  # ctest: cmake --build <dir> --target connect_benchmark
  add_custom_target(connect_benchmark
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/connect/connect_benchmark.sh
            $<TARGET_FILE:velmorvpn-local-backend> $<TARGET_FILE:velmorvpn-service>
            $<TARGET_FILE:velmorvpn-tunnel> $<TARGET_FILE:app_connect_lab_client>
    DEPENDS velmorvpn-local-backend velmorvpn-service velmorvpn-tunnel app_connect_lab_client
    USES_TERMINAL)
endif()
