/*
 * Measures latencies through the WireGuard plugin and merges them with results kept in the
 * preference store. A run loads the cache, queues the targets it lacks and lets a limited number
 * of workers drain that one queue; every sample passes a time limit and a range check before a
 * median reaches the shared map. Saving comes last and depends on the owner still living and on a
 * generation number noted at the start, so clearing the cache wins over a slower run. Trouble with
 * the store or the plugin ends as a missing result or a log line.
 */
#include "services/ping_service.h"

#include "config/build_config.h"
#include "config/stores/preference_store.h"
#include "wireguard_plugin.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace velmor {

using runtime::Task;

namespace {

// Raised by invalidateCache and compared by saveToCache with the value a run noted at its start. A
// mismatch means the cache was cleared meanwhile, and that run's results stay out of the store.
int cacheGeneration = 0;
int inFlight = 0;

// Counts a run or a plugin call in flight for as long as its coroutine frame lives.
class InFlight {
public:
    InFlight() { ++inFlight; }
    ~InFlight() { --inFlight; }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
};

// The plugin's call, counted until it ends, also after the sample stopped waiting for it.
Task<std::optional<int>> countedCall(QString host) {
    // Declared before the plugin object and so destroyed after it: the count drops only once the
    // plugin object is gone.
    const InFlight counted;
    wireguard_plugin::WireguardPlugin plugin;
    co_return co_await plugin.measureLatency(std::move(host));
}

// Values under these keys are not read here; loadCached deletes them wherever it still finds them.
const char *const kRetiredKeys[] = {"ping_results_cache", "ping_results_timestamp", "ping_results_cache_v2",
                                    "ping_results_timestamp_v2"};

struct CachedPings {
    qint64 timeMs = 0;
    PingResults results;
};

Task<std::optional<int>> measureOnce(QString host) {
    try {
        // The call gets its own copy of the host, because the last handler still names it in the
        // log.
        const std::optional<int> answer = co_await runtime::withTimeout(countedCall(host), PingService::kSampleLimit);
        if (!answer)
            co_return std::nullopt;
        co_return PingService::normalizeLatency(std::chrono::milliseconds(*answer));
    } catch (const runtime::TimeoutError &) {
        // A timeout counts as an ordinary missing sample and is not logged, unlike the other
        // exceptions.
        co_return std::nullopt;
    } catch (...) {
        qDebug().noquote() << QStringLiteral("PingService: measureLatency failed for %1: %2")
                                  .arg(host, runtime::describeException(std::current_exception()));
        co_return std::nullopt;
    }
}

// One bad entry rejects the whole cache, not just itself: 12 is accepted, while 12.5, -1, 5001 or
// a string gives none. An empty object is valid and gives an empty map.
std::optional<PingResults> decodeCache(const QString &text) {
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return std::nullopt;
    PingResults results;
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!it.value().isDouble())
            return std::nullopt;
        const double ms = it.value().toDouble();
        // Tested before the cast, so the value is whole and within the range of int when it is
        // converted.
        if (std::trunc(ms) != ms || ms < 0 || ms > PingService::kMaxCachedMs)
            return std::nullopt;
        results.insert(it.key(), static_cast<int>(ms));
    }
    return results;
}

// An exception from the store counts as a cache miss, so the run goes on to measure.
Task<std::optional<CachedPings>> loadCached() {
    try {
        PreferenceStore &store = PreferenceStore::instance();
        for (const char *key : kRetiredKeys) {
            if (store.containsKey(QLatin1String(key)))
                co_await store.remove(QLatin1String(key));
        }
        const QString timeText = store.getString(QLatin1String(PingService::kCacheTimeKey)).value_or(QString());
        bool ok = false;
        qint64 timeMs = timeText.toLongLong(&ok);
        // With 0 the age below equals the whole clock value, which is past the lifetime on a clock
        // more than an hour after the epoch.
        if (!ok)
            timeMs = 0;
        const qint64 nowMs = runtime::Scheduler::instance().nowMs();
        // A time in the future is a clock that went back or a bad value: not to be trusted.
        if (timeMs > nowMs || nowMs - timeMs > PingService::kCacheLifetime.count())
            co_return std::nullopt;
        const std::optional<QString> text = store.getString(QLatin1String(PingService::kCacheKey));
        if (!text)
            co_return std::nullopt;
        std::optional<PingResults> results = decodeCache(*text);
        if (!results)
            co_return std::nullopt;
        co_return CachedPings{timeMs, std::move(*results)};
    } catch (...) {
        co_return std::nullopt;
    }
}

Task<void> saveToCache(PingResults results, qint64 timeMs, int generation) {
    // Checked before anything is written, so a run that began before an invalidation cannot bring
    // the old results back.
    if (generation != cacheGeneration)
        co_return;
    QJsonObject object;
    for (auto it = results.constBegin(); it != results.constEnd(); ++it)
        object.insert(it.key(), it.value());
    try {
        PreferenceStore &store = PreferenceStore::instance();
        std::vector<Task<bool>> writes;
        writes.push_back(store.setString(QLatin1String(PingService::kCacheKey),
                                         QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact))));
        writes.push_back(store.setString(QLatin1String(PingService::kCacheTimeKey), QString::number(timeMs)));
        // A refused write comes back as false, not as an exception, so both outcomes are looked at
        // here and only logged.
        const std::vector<bool> written = co_await runtime::whenAll(std::move(writes));
        if (std::find(written.begin(), written.end(), false) != written.end())
            qDebug().noquote() << "PingService: failed to save cache: the store refused the write";
    } catch (...) {
        qDebug().noquote() << QStringLiteral("PingService: failed to save cache: %1")
                                  .arg(runtime::describeException(std::current_exception()));
    }
}

// The median of up to three samples, fewer once the owner (when there is one) has gone.
Task<std::optional<int>> medianOfSamples(QString host, std::optional<runtime::LivenessGuard> owner) {
    // Without an owner this is always false, and all three samples are taken.
    const auto ownerGone = [&owner] { return owner && !owner->alive(); };
    std::vector<int> samples;
    // A host that never answers takes about 3 x 3000 ms of time limits plus 2 x 200 ms of pauses,
    // 9400 ms in all.
    for (int i = 0; i < 3 && !ownerGone(); ++i) {
        if (i > 0) {
            co_await runtime::Scheduler::instance().sleep(PingService::kSampleGap);
            // The owner may have gone during the pause; the samples taken so far still give a
            // median.
            if (ownerGone())
                break;
        }
        const std::optional<int> sample = co_await measureOnce(host);
        if (sample)
            samples.push_back(*sample);
    }
    if (samples.empty())
        co_return std::nullopt;
    std::sort(samples.begin(), samples.end());
    // The lower middle for an even count: 12, 40, 90 gives index 1 and 40, while 12, 40 gives
    // index 0 and 12.
    const int median = samples[(samples.size() - 1) / 2];
    co_return median;
}

// State shared by the workers of one run: next is the first target nobody has taken yet, and fresh
// gathers the medians.
struct ProbeQueue {
    QList<ServerPingTarget> targets;
    qsizetype next = 0;
    PingResults fresh;
    runtime::LivenessGuard owner;
};

Task<void> probeWorker(std::shared_ptr<ProbeQueue> queue) {
    while (queue->owner && queue->next < queue->targets.size()) {
        // The index moves on before the co_await, so a worker resumed in the meantime takes the
        // following target. The copy stays valid across the suspension.
        const ServerPingTarget target = queue->targets.at(queue->next++);
        const std::optional<int> latency = co_await medianOfSamples(target.host, queue->owner);
        if (latency)
            queue->fresh.insert(target.locName, *latency);
    }
}

} // namespace

std::optional<int> PingService::normalizeLatency(std::optional<std::chrono::nanoseconds> latency) {
    if (!latency)
        return std::nullopt;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*latency).count();
    // The cast cuts toward zero, so -0.5 ms becomes 0 and only the test of the raw count rejects
    // it. In the same way 2000.9 ms becomes 2000 and passes.
    if (ms < 0 || ms > kMaxLatencyMs || latency->count() < 0)
        return std::nullopt;
    return static_cast<int>(ms);
}

Task<std::optional<int>> PingService::measureLatency(QString host) {
    return medianOfSamples(std::move(host), std::nullopt);
}

int PingService::probesInFlight() {
    return inFlight;
}

Task<PingResults> PingService::measureAll(QList<ServerPingTarget> targets, runtime::LivenessGuard owner) {
    const InFlight counted;
    // Noted before the first co_await, so an invalidation while the cache is loading counts too.
    const int generation = cacheGeneration;
    const std::optional<CachedPings> cached = co_await loadCached();
    // Cached ids that are not among the targets stay in the map and are returned as well.
    PingResults known = cached ? cached->results : PingResults{};

    auto queue = std::make_shared<ProbeQueue>();
    queue->owner = owner;
    for (const ServerPingTarget &target : targets) {
        if (!known.contains(target.locName))
            queue->targets.push_back(target);
    }
    if (queue->targets.isEmpty()) {
        qDebug().noquote() << QStringLiteral("PingService: Using cached ping results (%1)").arg(known.size());
        co_return known;
    }

    std::vector<Task<void>> workers;
    // Twenty targets start 8 workers, three start 3; each worker goes on until the queue is empty
    // or the owner has gone.
    const auto count = std::min<qsizetype>(queue->targets.size(), kMaxConcurrentProbes);
    for (qsizetype i = 0; i < count; ++i)
        workers.push_back(probeWorker(queue));
    co_await runtime::whenAll(std::move(workers));

    PingResults result = known;
    for (auto it = queue->fresh.constBegin(); it != queue->fresh.constEnd(); ++it)
        result.insert(it.key(), it.value());
    if (!queue->fresh.isEmpty() && owner) {
        // The cache time stays that of the first write, so the cache ends an hour after it.
        const qint64 timeMs = cached ? cached->timeMs : runtime::Scheduler::instance().nowMs();
        co_await saveToCache(result, timeMs, generation);
    }
    co_return result;
}

Task<void> PingService::invalidateCache() {
    // Raised before the removals are started, so a run that reaches saveToCache while they are
    // pending already sees the change.
    ++cacheGeneration;
    try {
        PreferenceStore &store = PreferenceStore::instance();
        std::vector<Task<bool>> removals;
        removals.push_back(store.remove(QLatin1String(kCacheKey)));
        removals.push_back(store.remove(QLatin1String(kCacheTimeKey)));
        co_await runtime::whenAll(std::move(removals));
    } catch (...) {
        qDebug().noquote() << QStringLiteral("PingService: failed to invalidate cache: %1")
                                  .arg(runtime::describeException(std::current_exception()));
    }
}

QString PingService::vpnServerDomain() {
    return QStringLiteral("servers.") + QLatin1String(build_config::kSiteDomain);
}

} // namespace velmor
