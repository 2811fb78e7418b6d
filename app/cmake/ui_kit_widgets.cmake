# The UI kit's widgets: focus and keyboard highlight, overlays (alert, toast, banner, side
# panel), busy indicator, the unknown route's page, buttons, texts and links, status displays,
# country flags and server cards, placeholders and settings rows.
target_sources(velmorvpn-app PRIVATE
  ui/common/kit_style.cpp
  ui/common/keyboard_highlight.cpp
  ui/common/focus_ring.cpp
  ui/common/busy_indicator.cpp
  ui/common/text_block.cpp
  ui/common/platform_alert.cpp
  ui/common/toast.cpp
  ui/common/notice_banner.cpp
  ui/common/unknown_route.cpp
  ui/common/slide_over_modal.cpp
)

if(VELMORVPN_BUILD_TESTS)
endif()
