/*
 * Obtains the security policy and certificate pins for the signed-in account and keeps them in the
 * preference store under keys of the session. A fetch answers from the cache when it is fresh and
 * belongs to the same account; otherwise it asks the server, checks that the account has not
 * changed, writes the cache and returns. Errors along the way lead back to the cache and then to
 * built-in defaults. Cache changes of all instances pass through one serial chain, and the
 * coroutines hold the shared state themselves, so they do not depend on the service object.
 */
#include "services/security_service.h"

#include "api/core/api_client.h"
#include "api/core/http_client.h"
#include "api/security_api.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "config/stores/preference_store.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "runtime/scheduler.h"
#include "runtime/serial_chain.h"
#include "util/json_text.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <stdexcept>

namespace velmor {

using runtime::Task;

// What a fetch and its queued cache writes need, held by shared pointer so that each of them keeps
// it alive. The session must stay the first member: the three keys are derived from owner during
// construction, after the argument has been moved into it.
struct SecurityService::Shared {
    Shared(std::shared_ptr<EnvironmentSession> session, std::shared_ptr<HttpClient> client)
        : owner(std::move(session)),
          policyKey(owner->storageKey(QString::fromLatin1(kPolicyKey))),
          pinsKey(owner->storageKey(QString::fromLatin1(kPinsKey))),
          timestampKey(owner->storageKey(QString::fromLatin1(kTimestampKey))),
          api(std::move(client)) {}

    std::shared_ptr<EnvironmentSession> owner;
    QString policyKey;
    QString pinsKey;
    QString timestampKey;
    api::SecurityApi api;
};

namespace {

using Shared = SecurityService::Shared;

// 86,400,000 ms, one day.
constexpr qint64 kFreshForMs = 24LL * 60 * 60 * 1000;

void print(const QString &line) {
    qDebug().noquote() << line;
}

void warn(const QString &text) {
    print(QStringLiteral(u"\u26A0\uFE0F ") + text);
}

// Leaves a trace with the reporter besides the log line. Policy and cache failures use both, while
// trouble with pins is only logged.
void breadcrumb(const QString &message) {
    runtime::reporter().addBreadcrumb({QStringLiteral("security"), runtime::BreadcrumbLevel::warning, message, {}});
}

QString describe(std::exception_ptr error) {
    return runtime::describeException(error);
}

// Local time, as the cache writes it.
QDateTime now() {
    return QDateTime::fromMSecsSinceEpoch(runtime::Scheduler::instance().nowMs());
}

// Every cache write of every instance, one after another, in the order they were queued.
runtime::SerialChain &cacheWrites() {
    static runtime::SerialChain chain;
    return chain;
}

// Throws both for text that does not parse and for valid JSON of another kind, such as an array;
// the name passed in tells the two cached entries apart in the message.
QJsonObject decodeObject(const QString &text, const QString &what) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        throw std::runtime_error((what + QStringLiteral(" is no JSON: ") + error.errorString()).toStdString());
    }
    if (!document.isObject()) {
        throw std::runtime_error((what + QStringLiteral(" is no JSON object")).toStdString());
    }
    return document.object();
}

// A refusal of the store counts as a failure.
Task<void> storeText(QString key, QString value) {
    auto write = PreferenceStore::instance().setString(key, value);
    const bool stored = co_await std::move(write);
    if (!stored) {
        throw std::runtime_error(("the preference store refused " + key).toStdString());
    }
}

Task<void> removePins(std::shared_ptr<Shared> shared) {
    // Asked inside the queued step, not when it is queued, so the session's state at the time of
    // the removal decides.
    shared->owner->requireWritable();
    auto removal = PreferenceStore::instance().remove(shared->pinsKey);
    co_await std::move(removal);
}

// For work nobody waits for: the outcome is dropped, so a failed removal is not reported.
Task<void> ignoringFailure(Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// readCache is no coroutine and cannot wait for the removal, so it is queued behind earlier cache
// writes and left to run by itself. The step captures the shared state by value to keep it alive
// until then.
void discardCachedPins(const std::shared_ptr<Shared> &shared) {
    auto step = cacheWrites().run([shared] { return removePins(shared); });
    runtime::spawn(ignoringFailure(std::move(step)), QStringLiteral("security cache"));
}

// Keys not written keep their values: pins cached earlier stay when a fetch came without any.
Task<void> writeCache(std::shared_ptr<Shared> shared, SecurityData data) {
    const auto &owner = *shared->owner;
    // Asked again before each write, because the session may end or freeze its writes while the
    // previous one is awaited.
    owner.requireWritable();
    QJsonObject policy;
    // A missing account is written as null, which readCache turns back into no account.
    policy.insert(QStringLiteral("account"), data.account ? QJsonValue(*data.account) : QJsonValue());
    policy.insert(QStringLiteral("policy"), data.policy.toJson());
    co_await storeText(shared->policyKey, compactJsonText(policy));
    if (data.pins) {
        owner.requireWritable();
        co_await storeText(shared->pinsKey, compactJsonText(data.pins->toJson()));
    }
    // The time goes last: if an earlier write fails, the old time stays, and the next fetch judges
    // the age by that one.
    if (data.fetchTime) {
        owner.requireWritable();
        // Local time is printed without an offset, and readCache parses such text as local time
        // again, so both ends must keep the same form.
        co_await storeText(shared->timestampKey, data.fetchTime->toLocalTime().toString(Qt::ISODateWithMs));
    }
}

// A failed write never fails the fetch; once the session has ended or froze its writes, the
// failure is expected and stays quiet.
Task<void> cacheSecurityData(std::shared_ptr<Shared> shared, SecurityData data) {
    std::exception_ptr failure;
    try {
        // The step captures its own copy of the data, since it may have to wait for writes queued
        // earlier.
        auto step = cacheWrites().run([shared, data] { return writeCache(shared, data); });
        co_await std::move(step);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !shared->owner->isActive() || !shared->owner->isWritable()) {
        co_return;
    }
    const QString text = describe(failure);
    warn(QStringLiteral("Failed to cache security data: ") + text);
    breadcrumb(QStringLiteral("Failed to cache security data: ") + text);
}

// The policy is what makes a cache: without it the answer is none, even if pins are stored.
// Damaged pins are dropped and the policy kept, an unreadable time leaves the data stale, and a
// damaged policy makes the whole read fail and return none.
std::optional<SecurityData> readCache(const std::shared_ptr<Shared> &shared) {
    try {
        const auto &store = PreferenceStore::instance();
        const auto policyText = store.getString(shared->policyKey);
        if (!policyText) {
            return std::nullopt;
        }
        const auto pinsText = store.getString(shared->pinsKey);
        const auto timestampText = store.getString(shared->timestampKey);

        SecurityData data;
        const QJsonObject root = decodeObject(*policyText, QStringLiteral("cached security policy"));
        // An object under "policy" marks the wrapped form that writeCache produces.
        if (const QJsonValue policy = root.value(QStringLiteral("policy")); policy.isObject()) {
            data.policy = api::SecurityPolicy::fromJson(policy.toObject());
            if (const QJsonValue account = root.value(QStringLiteral("account")); account.isString()) {
                data.account = account.toString();
            }
        } else {
            // The older form: the bare policy, for no account in particular.
            data.policy = api::SecurityPolicy::fromJson(root);
        }

        if (pinsText) {
            // A handler of its own keeps bad pins from reaching the outer one, which would throw
            // away the policy too.
            try {
                data.pins = api::CertificatePins::fromJson(decodeObject(*pinsText, QStringLiteral("cached pins")));
            } catch (...) {
                warn(QStringLiteral("Discarding malformed cached pins data (non-fatal): ") +
                     describe(std::current_exception()));
                discardCachedPins(shared);
            }
        }
        if (timestampText) {
            const QDateTime fetched = QDateTime::fromString(*timestampText, Qt::ISODateWithMs);
            if (fetched.isValid()) {
                data.fetchTime = fetched;
            }
        }
        return data;
    } catch (...) {
        const QString text = describe(std::current_exception());
        warn(QStringLiteral("Failed to load cached security data: ") + text);
        breadcrumb(QStringLiteral("Failed to load cached security data: ") + text);
        return std::nullopt;
    }
}

Task<SecurityData> fetch(std::shared_ptr<Shared> shared) {
    const auto settings = Settings::of(shared->owner);
    // Account and revision are noted before the first co_await, so the later comparison covers the
    // whole fetch.
    const QString owner = settings->accountOwner();
    const int revision = settings->authRevision();

    std::exception_ptr failure;
    try {
        // A cache without an account never equals the owner, so data in the older form always
        // leads to a request, however recent it is.
        if (const auto cached = readCache(shared); cached && !cached->isStale() && cached->account == owner) {
            print(QStringLiteral(u"\u2705 Using cached security data"));
            co_return SecurityData(*cached);
        }
        print(QStringLiteral(u"\U0001F4E1 Fetching security policy and certificate pins..."));

        std::optional<api::SecurityPolicy> policy;
        std::exception_ptr policyFailure;
        try {
            // Ties the request to the account it is fetched for, not whichever is bound when
            // the interceptors run.
            const QVariantMap extra{{QStringLiteral("accountOwner"), owner},
                                    {QStringLiteral("authRevision"), revision}};
            const auto response = co_await shared->api.getSecurityPolicy(extra);
            policy = response.data;
        } catch (...) {
            // Kept apart from the outer handler, because a failed policy request ends the fetch
            // here, before pins are asked for.
            policyFailure = std::current_exception();
        }
        if (policyFailure) {
            const QString text = describe(policyFailure);
            warn(QStringLiteral("Failed to fetch security policy (non-fatal): ") + text);
            breadcrumb(QStringLiteral("Security policy fetch failed (non-fatal): ") + text);
            const auto cached = readCache(shared);
            if (!cached) {
                co_return SecurityData::defaults();
            }
            warn(QStringLiteral("Using cached security data after policy fetch failure"));
            co_return SecurityData(*cached);
        }

        std::optional<api::CertificatePins> pins;
        // Pins are optional: a failure leaves them unset, and the policy is still cached and
        // returned.
        try {
            const auto response = co_await shared->api.getCertificatePins();
            pins = response.data;
        } catch (...) {
            warn(QStringLiteral("Failed to fetch/parse certificate pins (non-fatal): ") +
                 describe(std::current_exception()));
        }

        // A reply without a policy is thrown to the outer handler and so ends in the cache or the
        // defaults.
        if (!policy) {
            throw std::runtime_error("Security policy is null");
        }
        // A sign-in or sign-out during the fetch: this policy belongs to nobody current.
        if (settings->accountOwner() != owner || settings->authRevision() != revision) {
            throw runtime::StateError(QStringLiteral("Account changed during the security policy fetch"));
        }
        SecurityData data{*policy, pins, now(), owner};
        // Awaited, so the write has been tried by the time the caller gets the data; its failure
        // is handled inside.
        co_await cacheSecurityData(shared, data);
        print(QStringLiteral(u"\u2705 Security data fetched and cached"));
        co_return data;
    } catch (...) {
        failure = std::current_exception();
    }

    const QString text = describe(failure);
    warn(QStringLiteral("Failed to fetch security data: ") + text);
    breadcrumb(QStringLiteral("Failed to fetch security data: ") + text);
    // Read anew, since the store may have changed while the requests were running.
    const auto cached = readCache(shared);
    if (!cached) {
        warn(QStringLiteral("Using default security data"));
        co_return SecurityData::defaults();
    }
    warn(QStringLiteral("Using stale cached security data"));
    co_return SecurityData(*cached);
}

} // namespace

// The pin map is present but empty. The time is the current one, so isStale is false at first, yet
// fetch does not cache these values, and the next call tries the server again.
SecurityData SecurityData::defaults() {
    SecurityData data;
    data.policy.version = QStringLiteral("1.0.0-default");
    data.policy.tlsPinningEnabled = false;
    api::SecurityPolicyRateLimits limits;
    limits.vpnConfig = QStringLiteral("10/min");
    data.policy.rateLimits = limits;
    api::CertificatePins pins;
    pins.pins = QMap<QString, api::CertificatePinsPinsValue>{};
    data.pins = pins;
    data.fetchTime = now();
    data.isDefault = true;
    return data;
}

bool SecurityData::isStale() const {
    if (!fetchTime || !fetchTime->isValid()) {
        return true;
    }
    const qint64 age = runtime::Scheduler::instance().nowMs() - fetchTime->toMSecsSinceEpoch();
    // A fetch time ahead of the clock was written by a clock that was wrong then or is now;
    // counting it as fresh would keep that data for as long as the gap lasts.
    return age < 0 || age > kFreshForMs;
}

bool SecurityData::isTlsPinningEnabled() const {
    // A policy that does not mention pinning counts as off.
    return policy.tlsPinningEnabled.value_or(false);
}

QMap<QString, QStringList> SecurityData::getCertificatePins() const {
    QMap<QString, QStringList> result;
    // No pins and pins without a map give the same empty result, so callers cannot tell them apart
    // here.
    if (!pins || !pins->pins) {
        return result;
    }
    for (auto it = pins->pins->cbegin(); it != pins->pins->cend(); ++it) {
        result.insert(it.key(), it.value().pins.value_or(QStringList{}));
    }
    return result;
}

SecurityService::SecurityService() : SecurityService(EnvironmentSession::current(), ApiClient::getHttpClient()) {}

SecurityService::SecurityService(std::shared_ptr<EnvironmentSession> owner, std::shared_ptr<HttpClient> client)
    : shared_(std::make_shared<Shared>(std::move(owner), std::move(client))) {}

SecurityService::~SecurityService() = default;

const std::shared_ptr<EnvironmentSession> &SecurityService::owner() const {
    return shared_->owner;
}

Task<SecurityData> SecurityService::fetchSecurityData() const {
    // The coroutine receives its own shared pointer, which is what lets the task go on after the
    // service is destroyed.
    return fetch(shared_);
}

Task<void> SecurityService::drainCacheWrites() {
    return cacheWrites().drain();
}

} // namespace velmor
