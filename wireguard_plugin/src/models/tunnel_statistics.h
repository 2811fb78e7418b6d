#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <exception>
#include <optional>
#include <stdexcept>

namespace velmor::wireguard_plugin {

// Byte totals and times of the running tunnel session.
struct TunnelStatistics {
    qint64 totalDownload = 0;               // bytes received in this session
    qint64 totalUpload = 0;                 // bytes sent in this session
    qint64 latestHandshake = 0;             // seconds since 1970-01-01 UTC; 0 when there was none
    std::optional<qint64> sessionStartedAt; // milliseconds since 1970-01-01 UTC

    // Reads the JSON text of the service. nullopt when the text is JSON of the wrong shape: not
    // an object, a required key missing or not an integer, "sessionStartedAt" present and not an
    // integer (null counts as absent). Throws TunnelStatisticsError when it is not JSON at all.
    static std::optional<TunnelStatistics> fromJson(const QByteArray &json);

    friend bool operator==(const TunnelStatistics &, const TunnelStatistics &) = default;
};

// Reading the statistics failed for a reason other than a reply of the wrong shape; carries the
// first error.
class TunnelStatisticsError : public std::runtime_error {
public:
    TunnelStatisticsError(const QString &message, std::exception_ptr cause = nullptr);
    std::exception_ptr cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

} // namespace velmor::wireguard_plugin
