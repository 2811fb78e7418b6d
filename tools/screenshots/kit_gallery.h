#pragma once

#include <QSize>
#include <QWidget>

#include <memory>

namespace velmor::screenshots {

// The UI kit's widgets, a few pages of them, in the look and language applied when built.
std::unique_ptr<QWidget> makeKitControls(QSize size);
std::unique_ptr<QWidget> makeKitStatus(QSize size);
std::unique_ptr<QWidget> makeKitServers(QSize size);
std::unique_ptr<QWidget> makeKitSettingsRows(QSize size);
std::unique_ptr<QWidget> makeKitErrorOccurred(QSize size);
std::unique_ptr<QWidget> makeKitLoadingStalled(QSize size);
// Keyboard mode with one focused control of each kind.
std::unique_ptr<QWidget> makeKitFocus(QSize size);
// Overlays over a page: the alert, the side panel, a toast and a banner.
std::unique_ptr<QWidget> makeKitAlert(QSize size);
std::unique_ptr<QWidget> makeKitSlideOver(QSize size);
std::unique_ptr<QWidget> makeKitToastAndBanner(QSize size);

} // namespace velmor::screenshots
