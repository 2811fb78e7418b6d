#pragma once

#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace velmor {

// One server to probe: its id (the key of the results) and the host to measure.
struct ServerPingTarget {
    QString locName;
    QString host;
};

// Server id to latency in whole milliseconds.
using PingResults = QMap<QString, int>;

// Latencies to server hosts through the tunnel plug-in, medians of three samples, with a
// process-wide cache in the preference store that lives for an hour. Stateless apart from the
// cache generation.
class PingService {
public:
    PingService() = delete;

    static constexpr const char *kCacheKey = "ping_results_cache_v3";
    static constexpr const char *kCacheTimeKey = "ping_results_timestamp_v3";
    static constexpr int kMaxConcurrentProbes = 8;
    static constexpr runtime::Duration kCacheLifetime{3600000};
    static constexpr runtime::Duration kSampleGap{200};
    static constexpr runtime::Duration kSampleLimit{3000};
    static constexpr int kMaxLatencyMs = 2000;
    static constexpr int kMaxCachedMs = 5000;

    // The cached results plus fresh measurements of the targets the cache lacks. Once `owner`
    // has gone the run takes no further sample, writes nothing to the cache and ends with what
    // it has.
    static runtime::Task<PingResults> measureAll(QList<ServerPingTarget> targets, runtime::LivenessGuard owner);
    // Runs of measureAll and calls to the plugin not yet ended, for a program that lets them end
    // before it does.
    static int probesInFlight();
    // The median of three samples; none when no sample came.
    static runtime::Task<std::optional<int>> measureLatency(QString host);
    // Whole milliseconds toward zero; none when negative or above 2000 ms.
    static std::optional<int> normalizeLatency(std::optional<std::chrono::nanoseconds> latency);
    // Forgets the cache; a run that started before writes nothing afterwards.
    static runtime::Task<void> invalidateCache();

    // The domain under which every server id resolves to its server, for servers listed
    // without a host name.
    static QString vpnServerDomain();
};

} // namespace velmor
