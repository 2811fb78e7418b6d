# The main screen: header and side rail, banners, the three tabs (placeholders until their
# screens exist), the first-run questions as cards.
target_sources(velmorvpn-app PRIVATE
  ui/main/velmor_sidebar.cpp
  ui/main/main_banners.cpp
  ui/main/main_screen_view.cpp
  ui/main/main_screen_preselection.cpp
  ui/main/main_screen.cpp
  ui/main/first_run_dialogs.cpp
)

if(VELMORVPN_BUILD_TESTS)
  # Widgets offscreen, in virtual time.
  velmor_add_gtest(app_main_screen_tests GUI
    SOURCES ui/main/tests/main_screen_test.cpp
    LIBS app_test_support wireguard_plugin velmor_ipc_testing Qt6::Test
    LABEL ui)
endif()
