/*
 * Reads the service's statistics text into a TunnelStatistics. Text that does not parse throws,
 * while valid JSON of the wrong shape gives nullopt, so a caller can tell a broken reply from an
 * unusable one.
 */
#include "models/tunnel_statistics.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace velmor::wireguard_plugin {

namespace {
// JSON numbers read as integers only when they are whole and in range; Qt keeps those exactly.
std::optional<qint64> integerOf(const QJsonValue &value) {
    // Going through CBOR separates integers from other numbers: 12 passes, while 12.5 stays a
    // double and gives nullopt. A text such as "12" is refused too.
    const QCborValue exact = QCborValue::fromJsonValue(value);
    if (!exact.isInteger()) {
        return std::nullopt;
    }
    return exact.toInteger();
}
} // namespace

TunnelStatisticsError::TunnelStatisticsError(const QString &message, std::exception_ptr cause)
    : std::runtime_error(message.toStdString()),
      cause_(std::move(cause)) {}

std::optional<TunnelStatistics> TunnelStatistics::fromJson(const QByteArray &json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        throw TunnelStatisticsError(QStringLiteral("Tunnel statistics are not valid JSON: ") + error.errorString());
    }
    if (!document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    // A missing key yields an undefined value, which integerOf refuses like any other non-integer,
    // so the single check below covers absent and mistyped keys alike.
    const auto download = integerOf(object.value(QStringLiteral("totalDownload")));
    const auto upload = integerOf(object.value(QStringLiteral("totalUpload")));
    const auto handshake = integerOf(object.value(QStringLiteral("latestHandshake")));
    if (!download || !upload || !handshake) {
        return std::nullopt;
    }
    TunnelStatistics statistics{*download, *upload, *handshake, std::nullopt};
    const QJsonValue started = object.value(QStringLiteral("sessionStartedAt"));
    if (!started.isUndefined() && !started.isNull()) {
        statistics.sessionStartedAt = integerOf(started);
        if (!statistics.sessionStartedAt) {
            return std::nullopt;
        }
    }
    return statistics;
}

} // namespace velmor::wireguard_plugin
