#pragma once

#include "repository/models/server_location.h"

#include <QString>

namespace velmor {

// The abbreviated name the search matches: "United Arab Emirates 1" gives "UAE", "United
// States 01" gives "UnitedStates". Never fails; the empty text when there is no label.
QString shortServerName(const ServerLocation &location);

} // namespace velmor
