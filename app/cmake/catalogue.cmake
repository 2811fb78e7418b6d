# Server catalogue: locations, location tree, server list state, latency probes, server rows.
target_sources(velmorvpn-app PRIVATE
  repository/models/server_location.cpp
  repository/models/extensions/server_location.cpp
  repository/models/location_node.cpp
  repository/models/location_tree_builder.cpp
  services/ping_service.cpp
  blocs/servers/servers_cubit.cpp
  blocs/servers/server_search_index.cpp
  core/viewmodels/servers_viewmodel.cpp
)

if(VELMORVPN_BUILD_TESTS)
  velmor_add_gtest(app_catalogue_model_tests
    SOURCES tests/server_location_test.cpp tests/location_tree_test.cpp
    LIBS velmorvpn-app)
  velmor_add_gtest(app_catalogue_tests
    SOURCES tests/ping_service_test.cpp tests/servers_cubit_test.cpp
      tests/servers_viewmodel_test.cpp
    LIBS app_test_support wireguard_plugin)

  # The catalogue against the lab's backend over HTTPS, probes through the VPN service (root;
  # skipped otherwise).
  add_executable(app_catalogue_lab_client tests/catalogue_lab_client.cpp)
  target_link_libraries(app_catalogue_lab_client PRIVATE velmorvpn-app velmor_testing velmor_warnings)
  # The local backend is defined later in the tree; the generator expression finds it.
  velmor_add_lab_test(catalogue_lab ${CMAKE_CURRENT_SOURCE_DIR}/tests/catalogue_lab_test.sh
    $<TARGET_FILE:velmorvpn-local-backend> $<TARGET_FILE:app_catalogue_lab_client>
    $<TARGET_FILE:velmorvpn-service>)

  # Reading and building the tree for 10,000 locations; run by hand, never by ctest.
  find_package(benchmark REQUIRED)
  add_executable(app_catalogue_benchmark benchmarks/catalogue_benchmark.cpp)
  target_link_libraries(app_catalogue_benchmark PRIVATE velmorvpn-app benchmark::benchmark velmor_warnings)
endif()
