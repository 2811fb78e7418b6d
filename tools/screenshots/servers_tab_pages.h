#pragma once

#include "ui/servers/servers_tab.h"

#include <QSize>
#include <QWidget>

#include <memory>

namespace velmor::screenshots {

// Nine locations in catalogue order as the backend lists them, three of them favourites and
// three for quick connect.
ServersUiState serversCatalogue();
// The tab's sources over fixed states; its commands do nothing.
ServersTab::Sources serversTabSources(ServersUiState catalogue, WireGuardCubitState engine);

// The servers tab over a fixed catalogue: locations with flags, quick connect and a selected
// and a connected location; a search with results; the favourites; a search without matches.
std::unique_ptr<QWidget> makeServersTab(QSize size);
std::unique_ptr<QWidget> makeServersTabSearch(QSize size);
std::unique_ptr<QWidget> makeServersTabFavorites(QSize size);
std::unique_ptr<QWidget> makeServersTabEmptySearch(QSize size);

} // namespace velmor::screenshots
