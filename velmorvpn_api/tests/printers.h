#pragma once

#include "testing/qt_printers.h"

#include <ostream>

namespace velmor::api {

// Models show their text form in failure messages.
template<typename M>
requires requires(const M &model) {
    model.toString();
}
std::ostream &operator<<(std::ostream &os, const M &model) {
    return os << model.toString().toStdString();
}

} // namespace velmor::api
