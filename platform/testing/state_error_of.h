#pragma once

#include "runtime/errors.h"
#include "testing/test_driver.h"

#include <QString>

#include <exception>
#include <optional>

namespace velmor::testing {

// The message of the runtime::StateError `error` holds; nullopt when it holds another error or
// none at all.
inline std::optional<QString> stateErrorOf(const std::exception_ptr &error) {
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const runtime::StateError &e) {
        return e.message();
    } catch (...) {
        return std::nullopt;
    }
}

// The StateError message a finished task failed with; nullopt when it did not fail that way.
template<typename T>
std::optional<QString> stateErrorOf(const Started<T> &started) {
    if (!started.failed()) {
        return std::nullopt;
    }
    return stateErrorOf(started.error());
}

// The StateError message `error` holds, or "<not a state error>", for comparing in assertions.
inline QString stateMessage(const std::exception_ptr &error) {
    return stateErrorOf(error).value_or(QStringLiteral("<not a state error>"));
}

} // namespace velmor::testing
