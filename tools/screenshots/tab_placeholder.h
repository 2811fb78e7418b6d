#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace velmor::screenshots {

// A tab's page reduced to its name as a heading, so the main window's frames show the window's
// own parts (banners, rail, header) without any one tab's data.
QWidget *makeTabPlaceholder(const char *objectName, std::function<QString()> title, QWidget *parent);

} // namespace velmor::screenshots
