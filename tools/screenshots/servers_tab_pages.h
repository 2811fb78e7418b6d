#pragma once

#include <QSize>
#include <QWidget>

#include <memory>

namespace velmor::screenshots {

// The servers tab over a fixed catalogue: locations with flags, quick connect and a selected
// and a connected location; a search with results; the favourites; a search without matches.
std::unique_ptr<QWidget> makeServersTab(QSize size);
std::unique_ptr<QWidget> makeServersTabSearch(QSize size);
std::unique_ptr<QWidget> makeServersTabFavorites(QSize size);
std::unique_ptr<QWidget> makeServersTabEmptySearch(QSize size);

} // namespace velmor::screenshots
