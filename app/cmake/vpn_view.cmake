# VPN view model: the screens' projection of the connection engine and the catalogue.
target_sources(velmorvpn-app PRIVATE core/viewmodels/vpn_viewmodel.cpp)

if(VELMORVPN_BUILD_TESTS)
  velmor_add_gtest(app_vpn_view_tests SOURCES tests/vpn_viewmodel_test.cpp LIBS app_test_support)
endif()
