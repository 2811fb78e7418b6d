#pragma once

// JSON answers of the local backend: plain objects, the older endpoints' error bodies
// ({"message", "errors"?}) and problem details for the versioned ones.

#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <string>

namespace velmor::local_backend {

inline std::string toUtf8(const QString &text) {
    return text.toStdString();
}
inline QString fromUtf8(const std::string &text) {
    return QString::fromStdString(text);
}

inline void replyJson(httplib::Response &res, int status, const QJsonObject &body) {
    res.status = status;
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

inline void replyJson(httplib::Response &res, int status, const QJsonArray &body) {
    res.status = status;
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

// The older endpoints' error: the client shows "message" and reads "errors" per field.
inline void replyError(httplib::Response &res, int status, const QString &message, const QJsonObject &errors = {}) {
    QJsonObject body{{QStringLiteral("message"), message}};
    if (!errors.isEmpty()) {
        body.insert(QStringLiteral("errors"), errors);
    }
    replyJson(res, status, body);
}

// One field's validation error, in the shape of "errors".
inline QJsonObject fieldError(const QString &field, const QString &message) {
    return QJsonObject{{field, QJsonArray{message}}};
}

inline void replyValidationError(httplib::Response &res, const QString &field, const QString &message) {
    replyError(res, 422, message, fieldError(field, message));
}

// RFC 9457 problem details, served as application/problem+json. `code` goes under "error"
// (the machine-readable reason the client switches on); `extra` adds keys of its own.
inline void replyProblem(httplib::Response &res, int status, const QString &title, const QString &detail = {},
                         const QString &code = {}, const QJsonObject &extra = {}) {
    QJsonObject body = extra;
    body.insert(QStringLiteral("type"), QStringLiteral("about:blank"));
    body.insert(QStringLiteral("title"), title);
    body.insert(QStringLiteral("status"), status);
    if (!detail.isEmpty()) {
        body.insert(QStringLiteral("detail"), detail);
    }
    if (!code.isEmpty()) {
        body.insert(QStringLiteral("error"), code);
    }
    res.status = status;
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/problem+json");
}

// The request body as a JSON object; none (and a 400 already written) when it is not one.
inline std::optional<QJsonObject> readJsonObject(const httplib::Request &req, httplib::Response &res) {
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        replyError(res, 400, QStringLiteral("The request body must be a JSON object."));
        return std::nullopt;
    }
    return document.object();
}

// A text member, trimmed; empty when absent or not a text.
inline QString textField(const QJsonObject &body, const char *key) {
    const auto value = body.value(QLatin1String(key));
    return value.isString() ? value.toString().trimmed() : QString();
}

// The "Authorization" header as sent (empty when absent).
inline std::string authorizationOf(const httplib::Request &req) {
    return req.get_header_value("Authorization");
}

} // namespace velmor::local_backend
