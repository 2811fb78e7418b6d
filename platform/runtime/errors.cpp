#include "runtime/errors.h"

namespace velmor::runtime {

StateError::StateError(const QString &message) : std::runtime_error(message.toStdString()) {}

PlatformError::PlatformError(QString code, QString message, std::optional<QVariant> details)
    : std::runtime_error((code + QStringLiteral(": ") + message).toStdString()),
      code_(std::move(code)), message_(std::move(message)), details_(std::move(details)) {}

TimeoutError::TimeoutError(std::chrono::milliseconds limit)
    : std::runtime_error("Timed out after " + std::to_string(limit.count()) + " ms"), limit_(limit) {}

BrokenPromiseError::BrokenPromiseError()
    : std::logic_error("The result was abandoned before it was completed") {}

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

} // namespace velmor::runtime
