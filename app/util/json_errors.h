#pragma once

#include <QString>

#include <stdexcept>

namespace velmor {

// A JSON value of the wrong type where a model expects another (no conversion is made).
class JsonTypeError : public std::runtime_error {
public:
    explicit JsonTypeError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// Input that has the right types but no meaning for the reader (an unknown status, bad text).
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

} // namespace velmor
