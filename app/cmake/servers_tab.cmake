# The servers tab: its rows, order and layout rules, the list of server cards made on demand,
# the quick-connect cards, and the tab around them.
target_sources(velmorvpn-app PRIVATE
  ui/servers/servers_tab_model.cpp
  ui/servers/server_list_model.cpp
  ui/servers/server_list_view.cpp
  ui/servers/quick_connect_section.cpp
  ui/servers/servers_tab.cpp
)

if(VELMORVPN_BUILD_TESTS)
  velmor_add_gtest(servers_tab_tests GUI
    SOURCES ui/servers/tests/servers_tab_model_test.cpp ui/servers/tests/servers_tab_test.cpp
            ui/servers/tests/servers_tab_catalogue_test.cpp
    LIBS app_test_support wireguard_plugin Qt6::Test
    LABEL ui)

  # The tab's first frame and a typed search with 10,000 locations; run by hand, never by ctest.
  add_executable(servers_tab_benchmark ui/servers/benchmarks/servers_tab_benchmark.cpp)
  target_link_libraries(servers_tab_benchmark PRIVATE app_test_support wireguard_plugin benchmark::benchmark
    Qt6::Test velmor_warnings)
endif()
