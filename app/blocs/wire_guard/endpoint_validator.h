#pragma once

#include "runtime/async.h"
#include "runtime/scheduler.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace velmor {

// A host lookup that the system could not answer (the name does not exist, no resolver).
class HostLookupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every address the system gives for `host`, in its order; fails with HostLookupError.
using HostLookup = std::function<runtime::Task<QStringList>(QString host)>;

// Runs `lookup` for `host`, keeping the callable alive until its coroutine ends (a lambda
// coroutine's captures live in the callable, which a time-out would otherwise drop first).
runtime::Task<QStringList> callHostLookup(HostLookup lookup, QString host);

// The system's resolver (QHostInfo).
runtime::Task<QStringList> lookupHostAddresses(QString host);

struct EndpointValidationResult {
    bool reachable = false;
    QStringList addresses;
    std::chrono::nanoseconds duration{0};
    std::optional<QString> error;
};

// Checks that a configuration's endpoint is host:port and that its host resolves. Process-wide:
// results that resolved are kept for 600 s, for every engine.
class EndpointValidator {
public:
    EndpointValidator() = delete;

    static constexpr runtime::Duration kCacheLife{600000};
    static constexpr runtime::Duration kLookupTimeout{1000};
    static constexpr runtime::Duration kRetryPause{500};

    static runtime::Task<EndpointValidationResult> validate(QString endpoint);
    static void clearCache();
    // Replaces the resolver (tests); none restores the system's.
    static void setLookup(HostLookup lookup);

private:
    struct CachedValidation {
        EndpointValidationResult result;
        runtime::WallTime storedAt;
        bool isExpired() const;
    };
    static QHash<QString, CachedValidation> &cache();
    static HostLookup &lookup();
};

} // namespace velmor
