#pragma once

#include <QSize>
#include <QWidget>

#include <memory>

namespace velmor::screenshots {

// One page that shows the look: text styles, buttons and fields, every colour token, the icons
// and the brand's drawings, in the look and language applied when it is built.
std::unique_ptr<QWidget> makeThemeSampler(QSize size);

} // namespace velmor::screenshots
