#pragma once

#include "l10n/message_code.h"
#include "runtime/liveness.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// The failures of the older backend calls (`Api`, api_client.h) and how transport failures
// become message tokens.

namespace velmor {

// A failed backend call: an answer whose status was not exactly 200, or a transport failure
// that carries a message token. Its text is the message (or "@commonUnknownError").
class ApiError : public std::runtime_error {
public:
    using FieldErrors = QMap<QString, QStringList>;

    // statusCode values that are no HTTP status.
    static constexpr int kNoStatus = -1;
    static constexpr int kClockSkew = -3;
    // No connection could be made: a positive value on purpose, callers tell it apart by the
    // message "@apiNoConnection".
    static constexpr int kNoConnection = 200;

    explicit ApiError(int statusCode, std::optional<QString> status = std::nullopt,
                      std::optional<QString> message = std::nullopt, std::optional<QString> code = std::nullopt,
                      std::optional<FieldErrors> errors = std::nullopt,
                      std::optional<std::chrono::seconds> retryAfter = std::nullopt);

    // The error the backend describes in `body` (every field absent without one). Lenient:
    // a field of an unexpected type is turned into text or left out, never a failure.
    static ApiError fromJson(const std::optional<QJsonObject> &body, int statusCode);
    // Exactly "status", "message" and "errors"; absent ones as null.
    QJsonObject toJson() const;
    // The message, or "@commonUnknownError".
    QString toString() const;
    // What a sign-in screen shows: "@apiServerError" for a status above 499, else toString().
    QString userMessage() const;

    int statusCode() const { return statusCode_; }
    const std::optional<QString> &status() const { return status_; }
    // The backend's message or a message token.
    const std::optional<QString> &message() const { return message_; }
    // The backend's error code.
    const std::optional<QString> &code() const { return code_; }
    const std::optional<FieldErrors> &errors() const { return errors_; }
    const std::optional<std::chrono::seconds> &retryAfter() const { return retryAfter_; }
    // A redirect answer whose Location stays on the origin (scheme, host, port) that was asked.
    bool redirectsWithinBackend() const { return redirectsWithinBackend_; }
    void setRedirectsWithinBackend(bool within) { redirectsWithinBackend_ = within; }

    bool operator==(const ApiError &other) const;

private:
    int statusCode_;
    std::optional<QString> status_;
    std::optional<QString> message_;
    std::optional<QString> code_;
    std::optional<FieldErrors> errors_;
    std::optional<std::chrono::seconds> retryAfter_;
    bool redirectsWithinBackend_ = false;
};

// A connect, send or receive time-out of a backend call.
class ApiTimeoutException : public std::runtime_error {
public:
    ApiTimeoutException() : std::runtime_error("Network problem") {}
    QString toString() const { return QString::fromUtf8(what()); }
};

// A broadcast of ApiErrors. Each error goes to the listeners present when it was added, on a
// later turn of the process's scheduler, so a listener never runs inside the failing call.
class ApiErrorStream {
public:
    using Listener = std::function<void(const ApiError &)>;

    ApiErrorStream();

    // Dropping the subscription stops deliveries, also those already on their way.
    runtime::Subscription listen(Listener listener);
    // Ignored once closed.
    void add(const ApiError &error);
    // No further errors; those already added are still delivered.
    void close();
    bool isClosed() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A TLS handshake that failed because the certificate is not yet valid: what every
// certificate looks like when the device clock is behind. An HTTP client error is judged by
// its inner error.
bool isTlsClockSkew(std::exception_ptr error);
// Sends the failure to crash reporting, once per flow name for the life of the process.
void reportTlsClockSkew(std::exception_ptr error, const QString &stackTrace, const QString &flow);
// apiDeviceClockWrong for a clock-skew failure or an ApiError that already says so.
std::optional<MessageCode> clockSkewCode(std::exception_ptr error);

} // namespace velmor
