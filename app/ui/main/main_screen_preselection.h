#pragma once

#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "core/viewmodels/servers_viewmodel.h"

#include <QString>

#include <optional>

namespace velmor {

// What the main screen does about the first location: select one (without connecting or
// storing it) and/or mark the automatic choice settled.
struct Preselection {
    std::optional<QString> select;
    bool settle = false;
    friend bool operator==(const Preselection &, const Preselection &) = default;
};

// The first location when the user has none: the best quick-connect row unless the engine is
// connecting or connected or the user's own stored choice is selected; else, with only the list
// of all servers, its first row while nothing is selected.
Preselection choosePreselection(const ServersUiState &servers, const WireGuardCubitState &engine, bool userSelected);

} // namespace velmor
