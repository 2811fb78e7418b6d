# The UI kit's logic, apart from its widgets: link markup and HTML entities, messages and arrow
# keys, the status indicator's and the server card's tables, country flags and remote images.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The HTML5 named references, generated from Python's own copy of the set.
set(ui_kit_entity_table ${CMAKE_CURRENT_BINARY_DIR}/generated/ui/common/html_entity_table.inc)
add_custom_command(
  OUTPUT ${ui_kit_entity_table}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated/ui/common
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/ui/common/tools/html_entity_table.py ${ui_kit_entity_table}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ui/common/tools/html_entity_table.py
  COMMENT "Generating the HTML entity table"
  VERBATIM)

target_sources(velmorvpn-app PRIVATE
  ${ui_kit_entity_table}
  ui/common/color_roles.cpp
  ui/common/html_entities.cpp
  ui/common/link_markup.cpp
  ui/common/open_link.cpp
  ui/common/status_indicator_model.cpp
  ui/common/server_card_model.cpp
  ui/common/country_flags.cpp
  ui/common/secure_network_image.cpp
  ui/common/settings_rows_model.cpp
)
target_link_libraries(velmorvpn-app PRIVATE Qt6::Svg)

if(VELMORVPN_BUILD_TESTS)
  velmor_add_gtest(ui_kit_tests GUI
    SOURCES ui/common/tests/text_helpers_test.cpp ui/common/tests/status_indicator_test.cpp
            ui/common/tests/server_card_test.cpp ui/common/tests/settings_rows_test.cpp
    LIBS app_test_support)
  velmor_add_gtest(ui_kit_image_tests GUI
    SOURCES ui/common/tests/secure_network_image_test.cpp
    LIBS app_test_support)
endif()
