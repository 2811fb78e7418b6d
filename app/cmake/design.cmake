# The look: colour, type and size tokens, palette and style sheet, icons from the system's icon
# font, the desktop's colour scheme, and the brand's drawings compiled in as resources.
target_sources(velmorvpn-app PRIVATE
  design/metrics.cpp
  design/motion_changes.h
  design/typography.cpp
  design/typography_language.h
  design/icons.cpp)
target_link_libraries(velmorvpn-app PRIVATE Qt6::Svg Qt6::DBus)
# What the host program draws before it loads the library, and the library after: the colours,
# the logo, the window's place at start.
add_library(velmor_brand STATIC design/brand.cpp design/colors.cpp)
target_include_directories(velmor_brand PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(velmor_brand PUBLIC Qt6::Widgets PRIVATE Qt6::Svg velmor_warnings)
target_link_libraries(velmorvpn-app PUBLIC velmor_brand)
qt_add_resources(velmorvpn-app design_assets
  PREFIX /design
  BASE design/assets
  FILES design/assets/logo.svg design/assets/tray_light.svg design/assets/tray_dark.svg
        design/assets/check_light.svg design/assets/check_dark.svg)

if(VELMORVPN_BUILD_TESTS)
  velmor_add_gtest(app_design_tests
    SOURCES design/tests/colors_test.cpp design/tests/system_color_scheme_test.cpp
    LIBS velmorvpn-app velmor_testing Qt6::DBus)
  velmor_add_gtest(app_look_tests SOURCES design/tests/look_test.cpp LIBS velmorvpn-app GUI LABEL ui)
endif()
