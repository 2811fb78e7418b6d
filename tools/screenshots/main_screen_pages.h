#pragma once

#include <QSize>
#include <QWidget>

#include <memory>

namespace velmor::screenshots {

// The main window of a signed-in user: the header, the rail and a tab, with no banner, with the
// e-mail confirmation banner, with the update banner, with both; and the two first-run
// questions over it.
std::unique_ptr<QWidget> makeMainScreen(QSize size);
std::unique_ptr<QWidget> makeMainScreenEmailBanner(QSize size);
std::unique_ptr<QWidget> makeMainScreenUpdateBanner(QSize size);
std::unique_ptr<QWidget> makeMainScreenBothBanners(QSize size);
std::unique_ptr<QWidget> makeMainScreenKeepInTray(QSize size);
std::unique_ptr<QWidget> makeMainScreenUsageNotice(QSize size);

} // namespace velmor::screenshots
