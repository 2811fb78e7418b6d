# The UI kit's widgets: focus and keyboard highlight, overlays (alert, toast, banner, side
# panel), busy indicator, the unknown route's page, buttons, texts and links, status displays,
# country flags and server cards, placeholders and settings rows.
target_sources(velmorvpn-app PRIVATE
  ui/common/kit_style.cpp
  ui/common/keyboard_highlight.cpp
  ui/common/focus_ring.cpp
  ui/common/busy_indicator.cpp
  ui/common/text_block.cpp
  ui/common/typed_text.cpp
  ui/common/platform_alert.cpp
  ui/common/toast.cpp
  ui/common/notice_banner.cpp
  ui/common/unknown_route.cpp
  ui/common/blurred_backdrop.cpp
  ui/common/entrance_effect.cpp
  ui/common/slide_over_modal.cpp
  ui/common/kit_accessibility.cpp
  ui/common/button_keys.cpp
  ui/common/pill_label.cpp
  ui/common/flow_layout.cpp
  ui/common/texts.cpp
  ui/common/velmor_logo.cpp
  ui/common/rounded_button.cpp
  ui/common/open_link_alert.cpp
  ui/common/linked_text.cpp
  ui/common/status_indicator.cpp
  ui/common/country_flag.cpp
  ui/common/connection_cards.cpp
  ui/common/server_card.cpp
  ui/common/server_filters.cpp
  ui/common/settings_rows.cpp
  ui/common/placeholders.cpp
)

if(VELMORVPN_BUILD_TESTS)
  # Widgets offscreen, in virtual time.
  velmor_add_gtest(ui_kit_widget_tests GUI
    SOURCES ui/common/tests/overlay_widgets_test.cpp ui/common/tests/focus_widgets_test.cpp
            ui/common/tests/controls_widgets_test.cpp ui/common/tests/status_widgets_test.cpp
            ui/common/tests/server_widgets_test.cpp ui/common/tests/rows_placeholders_widgets_test.cpp
            ui/common/tests/accessibility_widgets_test.cpp
    LIBS app_test_support Qt6::Test
    LABEL ui)
endif()
