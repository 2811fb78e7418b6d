#pragma once

#include <QSize>
#include <QWidget>

#include <memory>

namespace velmor::screenshots {

// The pages the window shows before any screen: the splash, the busy page, the environment's
// start error with Retry, and the page of a route whose screen is not built yet.
std::unique_ptr<QWidget> makeSplashPage(QSize size);
std::unique_ptr<QWidget> makeBusyPage(QSize size);
std::unique_ptr<QWidget> makeEnvironmentErrorPage(QSize size);
std::unique_ptr<QWidget> makeRoutePlaceholder(QSize size);

} // namespace velmor::screenshots
