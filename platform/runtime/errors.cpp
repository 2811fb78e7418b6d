/*
 * Builds the message texts of the runtime's exceptions and turns an exception pointer into a
 * description or a type name. Both conversions rethrow the pointer to inspect what it holds, and
 * answer a null pointer first because rethrowing null is undefined.
 */
#include "runtime/errors.h"
#include "runtime/exception_name.h"

#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace velmor::runtime {

StateError::StateError(const QString &message) : std::runtime_error(message.toStdString()) {}

PlatformError::PlatformError(QString code, QString message, std::optional<QVariant> details)
    : std::runtime_error((code + QStringLiteral(": ") + message).toStdString()),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

TimeoutError::TimeoutError(std::chrono::milliseconds limit)
    : std::runtime_error("Timed out after " + std::to_string(limit.count()) + " ms"),
      limit_(limit) {}

BrokenPromiseError::BrokenPromiseError() : std::logic_error("The result was abandoned before it was completed") {}

QString describeException(std::exception_ptr error) {
    if (!error) {
        return QStringLiteral("no error");
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown exception");
    }
}

QString exceptionTypeName(std::exception_ptr error) {
    if (!error) {
        return QStringLiteral("none");
    }
    try {
        std::rethrow_exception(error);
    } catch (...) {
        // The current type exists only inside a handler; asking for it here also names thrown
        // values that are not std::exception.
        const std::type_info *type = abi::__cxa_current_exception_type();
        if (!type) {
            return QStringLiteral("unknown");
        }
        int status = 0;
        char *readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        QString name = QString::fromUtf8(status == 0 && readable ? readable : type->name());
        // The demangler allocates its result with malloc, hence free; on failure the pointer is
        // null and the raw name was used.
        std::free(readable);
        // Keeps the part after the last "::", so velmor::runtime::TimeoutError becomes
        // TimeoutError.
        return name.section(QStringLiteral("::"), -1);
    }
}

} // namespace velmor::runtime
