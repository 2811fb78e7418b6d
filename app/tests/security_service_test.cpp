/*
 * Runs the security service against fake stores, a fake backend and a virtual clock, and checks
 * where the returned policy and pins come from. A recent cache for the same account is served
 * without a request; otherwise the policy and pins are fetched and stored. If the policy can't be
 * used, the service falls back to the cache regardless of age or account, and then to built-in
 * defaults. Tests shape the backend answers and the stored entries, fetch, and then inspect the
 * result, the requests, the reports and the store. Queued cache writes are drained before the
 * store is reset between cases.
 */
#include "services/security_service.h"

#include "api/core/http_client.h"
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "support/fake_http_adapter.h"
#include "support/fake_stores.h"
#include "testing/console_capture.h"
#include "testing/virtual_time.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeHttpAdapter;
using testing::runToEnd;
using testing::Started;

constexpr qint64 kHourMs = 60LL * 60 * 1000;

const QString kRealPin = QStringLiteral("sha256/r4nd0mLooK1ngD1gestOfAPublicKeyInfo+/AAAAAAAAAA=");

// Text that doesn't parse gives an empty object instead of an error, so a typo in a literal shows
// up only as a failed comparison later.
QJsonObject json(const QString &text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Compact output gives the fixtures one fixed spelling, so stored text can be compared as a plain
// string.
QString text(const QJsonObject &object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// What the fake backend answers to one endpoint.
struct Answer {
    int status = 200;
    QByteArray body;
    // Takes precedence over the other two fields: the adapter throws before it reads status or
    // body, so the status 0 used with it is never sent.
    bool unreachable = false;
};

// A production session with empty stores and a backend that answers from `policy` and `pins`.
class SecurityServiceTest : public testing::VirtualTimeTest {
protected:
    void TearDown() override {
        // Both write chains are process-wide: leave them idle for the next test.
        runToEnd(SecurityService::drainCacheWrites());
        runToEnd(Settings::drainWrites());
        // Retiring follows the drains so that no queued write runs on a retired session. The base
        // class comes last because draining still needs its virtual time.
        owner->retire();
        VirtualTimeTest::TearDown();
    }

    QString key(const char *name) const { return owner->storageKey(QString::fromLatin1(name)); }

    // Clears the operation log afterwards, so a test sees only the store operations that follow
    // the sign-in.
    void signIn(const QString &email) {
        SignInResponse signIn;
        signIn.accessToken = QStringLiteral("access");
        signIn.user = User{QStringLiteral("A"), QStringLiteral("B"), email};
        runToEnd(settings->saveSignInData(signIn));
        prefs.operations.clear();
    }

    // A cache as an earlier run left it: fetched `ageMs` ago for `account`.
    void cache(const QString &version, std::optional<QString> account, std::optional<qint64> ageMs,
               std::optional<QString> pinsText = std::nullopt, bool olderForm = false) {
        const QJsonObject policy{{"version", version}, {"tls_pinning_enabled", true}};
        // The current form wraps the policy together with its account, and a missing account
        // becomes JSON null. The older form is the bare policy object, which has no place for an
        // account.
        const QJsonObject wrapped{{"account", account ? QJsonValue(*account) : QJsonValue()}, {"policy", policy}};
        prefs.values.insert(key(SecurityService::kPolicyKey), text(olderForm ? policy : wrapped));
        if (pinsText) {
            prefs.values.insert(key(SecurityService::kPinsKey), *pinsText);
        }
        if (ageMs) {
            // Built in local time, so the text below carries no zone suffix, the same form the
            // service is expected to write.
            const QDateTime fetched = QDateTime::fromMSecsSinceEpoch(scheduler.nowMs() - *ageMs);
            prefs.values.insert(key(SecurityService::kTimestampKey), fetched.toString(Qt::ISODateWithMs));
        }
    }

    SecurityData fetch() { return runToEnd(service.fetchSecurityData()); }

    // Matches the end of the path because the client's base address puts a path segment of its own
    // in front.
    std::size_t requestsTo(const QString &path) const {
        return std::count_if(adapter->requests.begin(), adapter->requests.end(),
                             [&](const RequestOptions &r) { return r.uri().path().endsWith(path); });
    }

    // Matches by prefix because the messages continue with the details of the particular error.
    std::vector<runtime::Breadcrumb> breadcrumbsStartingWith(const QString &prefix) const {
        std::vector<runtime::Breadcrumb> found;
        for (const auto &crumb : reporter.breadcrumbs) {
            if (crumb.message.startsWith(prefix)) {
                found.push_back(crumb);
            }
        }
        return found;
    }

    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    // Members are initialised in the order they are declared: the settings need this session, the
    // client needs the adapter, and the service needs session and client. Moving one above what it
    // uses would hand it an uninitialised member.
    std::shared_ptr<EnvironmentSession> owner = std::make_shared<EnvironmentSession>(AppEnvironment::production());
    std::shared_ptr<Settings> settings = Settings::of(owner);

    // The version tells the source of a result: 2.0.0 comes from the backend, "cached" from a
    // prepared store and 1.0.0-default from the built-in policy. The rate limit of 5/min likewise
    // differs from the default 10/min.
    Answer policy{200, R"({"version":"2.0.0","tls_pinning_enabled":true,"rate_limits":{"vpn_config":"5/min"}})"};
    Answer pins{200, R"({"pins":{"api.example.test":{"pins":[")" + kRealPin.toUtf8() + R"("],"enforce":true}}})"};
    // Captures the fixture and looks up the answers on each request, so a test can assign new ones
    // at any time without rebuilding the client.
    std::shared_ptr<FakeHttpAdapter> adapter = std::make_shared<FakeHttpAdapter>([this](const RequestOptions &r) {
        // Any path that doesn't end in /policy gets the pins answer.
        const Answer &answer = r.uri().path().endsWith(QStringLiteral("/policy")) ? policy : pins;
        if (answer.unreachable) {
            throw HttpClientError(HttpErrorKind::connectionError, r, std::nullopt, nullptr, QStringLiteral("refused"));
        }
        return FakeHttpAdapter::answer(r, answer.status, answer.body);
    });
    std::shared_ptr<HttpClient> client = [this] {
        HttpClient::Options options;
        options.baseUrl = QStringLiteral("https://backend.example.test/velmorvpnapi");
        return HttpClient::create(options, adapter);
    }();
    SecurityService service{owner, client};
};

TEST_F(SecurityServiceTest, CachedDataServesOnlyTheSameAccountWithin24Hours) {
    signIn(QStringLiteral("alice@example.com"));
    // The cache is matched against this owner value from the settings, so the cases take it from
    // there instead of using the mail address.
    const QString alice = settings->accountOwner();
    struct Case {
        const char *name;
        std::optional<QString> account;
        std::optional<qint64> ageMs;
        bool olderForm;
        bool fetches;
    };
    // The age limit is inclusive: 24 × 3,600,000 = 86,400,000 ms still serves the cache, while
    // 86,400,001 ms fetches. An entry whose age can't be trusted, with no timestamp or one in the
    // future, also fetches, as does one whose account is absent or different.
    const std::vector<Case> cases = {
        {"23 hours, same account", alice, 23 * kHourMs, false, false},
        {"exactly 24 hours", alice, 24 * kHourMs, false, false},
        {"24 hours and a millisecond", alice, 24 * kHourMs + 1, false, true},
        {"25 hours", alice, 25 * kHourMs, false, true},
        {"another account", QStringLiteral("someone-else"), kHourMs, false, true},
        {"signed-out data", QString::fromLatin1(Settings::kSignedOut), kHourMs, false, true},
        {"no account", std::nullopt, kHourMs, false, true},
        {"older form without account", std::nullopt, kHourMs, true, true},
        {"no timestamp", alice, std::nullopt, false, true},
        {"timestamp ahead of the clock", alice, -kHourMs, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A write still queued from the previous case could otherwise land in the store after it
        // has been cleared.
        runToEnd(SecurityService::drainCacheWrites());
        prefs.values.clear();
        adapter->requests.clear();
        cache(QStringLiteral("cached"), c.account, c.ageMs, std::nullopt, c.olderForm);

        const SecurityData data = fetch();

        EXPECT_EQ(requestsTo(QStringLiteral("/api/v1/security/policy")), c.fetches ? 1u : 0u);
        EXPECT_EQ(data.policy.version, c.fetches ? QStringLiteral("2.0.0") : QStringLiteral("cached"));
        if (!c.fetches) {
            EXPECT_EQ(data.account, alice);
        }
    }
}

TEST_F(SecurityServiceTest, AFetchIsStoredForItsAccountAndServesTheNextFetch) {
    signIn(QStringLiteral("alice@example.com"));
    const QString alice = settings->accountOwner();

    const SecurityData fetched = fetch();

    EXPECT_EQ(fetched.policy.version, QStringLiteral("2.0.0"));
    EXPECT_TRUE(fetched.isTlsPinningEnabled());
    EXPECT_EQ(fetched.account, alice);
    EXPECT_EQ(fetched.getCertificatePins(), (QMap<QString, QStringList>{{"api.example.test", {kRealPin}}}));
    // The request carries the account it is fetched for.
    const auto &request = adapter->requests.front();
    EXPECT_EQ(request.extra.value(QStringLiteral("accountOwner")).toString(), alice);
    EXPECT_EQ(request.extra.value(QStringLiteral("authRevision")).toInt(), settings->authRevision());

    const QJsonObject stored = json(prefs.values.value(key(SecurityService::kPolicyKey)).toString());
    EXPECT_EQ(stored.value("account").toString(), alice);
    EXPECT_EQ(stored.value("policy").toObject(), fetched.policy.toJson());
    EXPECT_EQ(json(prefs.values.value(key(SecurityService::kPinsKey)).toString()), fetched.pins->toJson());
    // Local time without a zone designator.
    const QString stamp = prefs.values.value(key(SecurityService::kTimestampKey)).toString();
    // Anchored at both ends, so a trailing Z or offset would fail. A stamp such as
    // 2023-11-14T22:13:20.000 passes.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\z"))
                    .match(stamp)
                    .hasMatch())
        << stamp.toStdString();
    // Text without a zone is parsed as local time, so the stamp has to lead back to the exact
    // millisecond of the virtual clock.
    EXPECT_EQ(QDateTime::fromString(stamp, Qt::ISODateWithMs).toMSecsSinceEpoch(), scheduler.nowMs());

    // Stays an hour below the 24-hour limit, so the second fetch must be answered from the store.
    // Comparing the whole result then shows that policy, pins and account survive being written
    // and read back.
    scheduler.advance(std::chrono::hours(23));
    adapter->requests.clear();
    const SecurityData again = fetch();
    EXPECT_TRUE(adapter->requests.empty());
    EXPECT_EQ(again, fetched);
}

TEST_F(SecurityServiceTest, APolicyFailureGivesTheCacheWhateverItsAccountElseTheDefaults) {
    struct Case {
        const char *name;
        Answer policy;
    };
    // The 500 answer and the array carry a version of 9.9.9, so code that ignored the status or
    // unwrapped the array would be caught by the version check.
    const std::vector<Case> failures = {
        {"unreachable", {0, {}, true}},
        {"401 with a JSON body", {401, R"({"type":"about:blank","title":"Unauthorized","status":401})"}},
        {"500 with a JSON body", {500, R"({"version":"9.9.9","tls_pinning_enabled":false})"}},
        {"body is a JSON array", {200, R"([{"version":"9.9.9"}])"}},
        {"answer without body", {200, {}}},
    };
    const QString pinsText = text(json(R"({"pins":{"h.example.test":{"pins":[")" + kRealPin + R"("]}}})"));
    for (const auto &c : failures) {
        for (const bool cached : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (cached ? ", cache present" : ", no cache"));
            runToEnd(SecurityService::drainCacheWrites());
            prefs.values.clear();
            reporter.breadcrumbs.clear();
            if (cached) {
                // At 30 hours old and owned by another account, this entry fails both conditions
                // for being served directly. It can only come back as the fallback after the
                // failed request.
                cache(QStringLiteral("cached"), QStringLiteral("someone-else"), 30 * kHourMs, pinsText);
            }
            policy = c.policy;
            // Taken after the cache is prepared, so the later comparison covers both cases: an
            // existing cache left as it was, and an empty store still empty.
            const auto before = prefs.values;

            const SecurityData data = fetch();
            runToEnd(SecurityService::drainCacheWrites());

            // Nothing of a failed answer is ever stored.
            EXPECT_EQ(prefs.values, before);
            if (cached) {
                EXPECT_EQ(data.policy.version, QStringLiteral("cached"));
                EXPECT_EQ(data.account, QStringLiteral("someone-else"));
                EXPECT_EQ(data.getCertificatePins().keys(), QStringList{QStringLiteral("h.example.test")});
                EXPECT_TRUE(data.isStale());
            } else {
                EXPECT_EQ(data.policy.version, QStringLiteral("1.0.0-default"));
                EXPECT_FALSE(data.isTlsPinningEnabled());
                EXPECT_EQ(data.policy.rateLimits->vpnConfig, QStringLiteral("10/min"));
                EXPECT_TRUE(data.getCertificatePins().isEmpty());
                EXPECT_FALSE(data.account);
            }
            // A body-less answer passes the client and fails only here, as a null policy.
            const bool nullPolicy = c.policy.status == 200 && c.policy.body.isEmpty();
            // The two failures are reported under different prefixes, and exactly one report is
            // expected for each fetch.
            const auto crumbs =
                breadcrumbsStartingWith(nullPolicy ? QStringLiteral("Failed to fetch security data: ")
                                                   : QStringLiteral("Security policy fetch failed (non-fatal): "));
            ASSERT_EQ(crumbs.size(), 1u);
            EXPECT_EQ(crumbs[0].category, QStringLiteral("security"));
            EXPECT_EQ(crumbs[0].level, runtime::BreadcrumbLevel::warning);
            if (nullPolicy) {
                EXPECT_TRUE(crumbs[0].message.endsWith(QStringLiteral("Security policy is null")));
            }
        }
    }
}

TEST_F(SecurityServiceTest, APinsFailureLeavesPinsOutButKeepsThoseCachedBefore) {
    const QString cachedPins = text(json(R"({"pins":{"old.example.test":{"pins":[")" + kRealPin + R"("]}}})"));
    // The last answer is valid JSON with status 200 but has a number where a host's entry belongs,
    // so it fails while being parsed and not in transport.
    for (const Answer &failure :
         {Answer{500, R"({"pins":{}})"}, Answer{0, {}, true}, Answer{200, R"({"pins":{"h":5}})"}}) {
        SCOPED_TRACE(failure.status);
        // Has to be renewed on each pass, because the previous one stored the fetched policy
        // 2.0.0. With no account and an age of 30 hours it can't be served directly, so the
        // request is made.
        cache(QStringLiteral("cached"), std::nullopt, 30 * kHourMs, cachedPins);
        pins = failure;
        ConsoleCapture console;

        const SecurityData data = fetch();

        EXPECT_EQ(data.policy.version, QStringLiteral("2.0.0"));
        // Fresh policy data isn't topped up with the stored pins: the result has none, while the
        // stored text stays as it was.
        EXPECT_FALSE(data.pins);
        EXPECT_EQ(console.count(QStringLiteral(u"\u26A0\uFE0F Failed to fetch/parse certificate pins (non-fatal): ")),
                  1);
        runToEnd(SecurityService::drainCacheWrites());
        EXPECT_EQ(prefs.values.value(key(SecurityService::kPinsKey)).toString(), cachedPins);
    }
    // The pins cached earlier come back with the next read of the cache.
    policy.unreachable = true;
    const SecurityData fallback = fetch();
    // This policy was stored by the last pass of the loop, and the pins beside it are the older
    // text that the failures left alone.
    EXPECT_EQ(fallback.policy.version, QStringLiteral("2.0.0"));
    EXPECT_EQ(fallback.getCertificatePins().keys(), QStringList{QStringLiteral("old.example.test")});
}

TEST_F(SecurityServiceTest, AnAccountChangeDuringTheFetchNeverGivesTheFetchedPolicy) {
    signIn(QStringLiteral("alice@example.com"));
    struct Case {
        const char *name;
        bool cached;
        bool signOut; // else a renewal of the same account (a new revision)
    };
    const std::vector<Case> cases = {
        {"sign-out, cache present", true, true},
        {"sign-out, no cache", false, true},
        {"new revision, no cache", false, false},
    };
    // Keeps the policy request in flight long enough for the account to change before the answer
    // arrives.
    adapter->delay = 100ms;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A sign-out case leaves nobody signed in, so the next case needs a new sign-in. The first
        // case still has the one made at the top of the test.
        if (!c.signOut || settings->accountOwner() == QString::fromLatin1(Settings::kSignedOut)) {
            signIn(QStringLiteral("alice@example.com"));
        }
        runToEnd(SecurityService::drainCacheWrites());
        prefs.values.clear();
        if (c.cached) {
            cache(QStringLiteral("cached"), QStringLiteral("someone-else"), 30 * kHourMs);
        }
        const auto before = prefs.values;
        ConsoleCapture console;

        // Starts the fetch without waiting for it. The flush lets it run up to the delayed
        // request, and the check that it isn't done guards against changing the account too late.
        Started<SecurityData> fetching(service.fetchSecurityData());
        testing::flush();
        ASSERT_FALSE(fetching.done());
        if (c.signOut) {
            // The clock must stand still here: advancing it to finish the sign-out could deliver
            // the 100 ms answer first and miss the overlap.
            runToEnd(settings->clearSignInData(), {.autoAdvance = false});
        } else {
            // The account stays the same and just the revision moves on, which must already be
            // enough to discard the fetched policy.
            settings->claimAuthRevision();
        }
        testing::driveUntil([&] { return fetching.done(); });
        ASSERT_FALSE(fetching.failed());

        EXPECT_EQ(fetching.value().policy.version,
                  c.cached ? QStringLiteral("cached") : QStringLiteral("1.0.0-default"));
        EXPECT_EQ(console.count(QStringLiteral(u"\u26A0\uFE0F Failed to fetch security data: Account changed during "
                                               u"the security policy fetch")),
                  1);
        runToEnd(SecurityService::drainCacheWrites());
        const auto cachedNow = prefs.values.value(key(SecurityService::kPolicyKey));
        // Without a cache both sides are empty variants, so equality also means that the discarded
        // policy was not stored.
        EXPECT_EQ(cachedNow, before.value(key(SecurityService::kPolicyKey)));
    }
}

TEST_F(SecurityServiceTest, AMalformedCachedPinsTextIsRemovedAndTheRestOfTheCacheServes) {
    policy.unreachable = true;
    // These fail at different depths: text that isn't JSON, JSON that is an array instead of an
    // object, and a host whose entry is a string instead of an object.
    for (const QString &malformed : {QStringLiteral("not json"), QStringLiteral("[1,2]"),
                                     QStringLiteral(R"({"pins":{"h.example.test":"sha256/x"}})")}) {
        SCOPED_TRACE(malformed.toStdString());
        // Recent, but owned by another account, so the service asks the unreachable backend first
        // and reaches this cache as the fallback.
        cache(QStringLiteral("cached"), QStringLiteral("someone-else"), kHourMs, malformed);
        prefs.operations.clear();

        const SecurityData data = fetch();
        runToEnd(SecurityService::drainCacheWrites());

        EXPECT_EQ(data.policy.version, QStringLiteral("cached"));
        EXPECT_FALSE(data.pins);
        EXPECT_FALSE(prefs.values.contains(key(SecurityService::kPinsKey)));
        EXPECT_TRUE(prefs.values.contains(key(SecurityService::kPolicyKey)));
        // Without this check the loop below would pass on an empty log. The loop itself allows the
        // removal to be repeated but permits no other operation, so the policy and timestamp are
        // neither rewritten nor removed.
        ASSERT_FALSE(prefs.operations.isEmpty());
        for (const QString &operation : prefs.operations) {
            EXPECT_EQ(operation, "remove " + key(SecurityService::kPinsKey));
        }
    }
}

TEST_F(SecurityServiceTest, AnUnreadableCachedPolicyCountsAsNoCache) {
    policy.unreachable = true;
    // Covers cut-off JSON, JSON that is a bare string, and a well-formed wrapper whose policy has
    // text where a boolean belongs.
    for (const QString &broken : {QStringLiteral("{"), QStringLiteral("\"text\""),
                                  QStringLiteral(R"({"policy":{"tls_pinning_enabled":"yes"}})")}) {
        SCOPED_TRACE(broken.toStdString());
        prefs.values.insert(key(SecurityService::kPolicyKey), broken);
        reporter.breadcrumbs.clear();

        const SecurityData data = fetch();

        EXPECT_EQ(data.policy.version, QStringLiteral("1.0.0-default"));
        // Asks for at least one report instead of an exact number, so reading the broken entry
        // more than once in a fetch is allowed.
        EXPECT_FALSE(breadcrumbsStartingWith(QStringLiteral("Failed to load cached security data: ")).empty());
    }
}

TEST_F(SecurityServiceTest, AFailedCacheWriteNeverFailsTheFetchAndIsQuietOnceTheSessionFroze) {
    struct Case {
        const char *name;
        bool refuse;
        bool freeze;
        bool reported;
    };
    // The failure is placed on the pins key, the middle one of three writes, so a stop halfway can
    // be seen: the policy is stored and the timestamp isn't.
    const std::vector<Case> cases = {
        {"store throws", false, false, true},
        {"store refuses", true, false, true},
        {"session froze its writes", false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prefs.values.clear();
        prefs.failingKeys.clear();
        prefs.refusedKeys.clear();
        reporter.breadcrumbs.clear();
        (c.refuse ? prefs.refusedKeys : prefs.failingKeys).insert(key(SecurityService::kPinsKey));
        owner->setWritable(!c.freeze);

        const SecurityData data = fetch();

        EXPECT_EQ(data.policy.version, QStringLiteral("2.0.0"));
        EXPECT_EQ(breadcrumbsStartingWith(QStringLiteral("Failed to cache security data: ")).size(),
                  c.reported ? 1u : 0u);
        // The policy went in before the pins failed; nothing goes in while frozen.
        EXPECT_EQ(prefs.values.contains(key(SecurityService::kPolicyKey)), !c.freeze);
        // The timestamp goes in last, so an interrupted write never looks recent. As the "no
        // timestamp" case above shows, such a cache isn't served without a new request.
        EXPECT_FALSE(prefs.values.contains(key(SecurityService::kTimestampKey)));
        // Undoes the freeze, which would otherwise stay on the shared session for whatever
        // follows.
        owner->setWritable(true);
    }
}

TEST_F(SecurityServiceTest, OverlappingFetchesWriteOneAfterAnother) {
    // Leaves a gap between the single writes in which a second, unqueued fetch could slip its own
    // in.
    prefs.writeDelay = 10ms;
    // A second instance, because the write queue belongs to the process: a queue for each service
    // would pass with one instance and still mix the writes of two.
    SecurityService other{owner, client};
    Started<SecurityData> first(service.fetchSecurityData());
    Started<SecurityData> second(other.fetchSecurityData());
    testing::driveUntil([&] { return first.done() && second.done(); });

    QStringList written;
    for (const QString &operation : prefs.operations) {
        // Cuts each entry before its first equals sign, so "set key=value" becomes "set key" and
        // the stored contents don't matter.
        written << operation.section(QLatin1Char('='), 0, 0);
    }
    const QStringList oneWrite{"set " + key(SecurityService::kPolicyKey), "set " + key(SecurityService::kPinsKey),
                               "set " + key(SecurityService::kTimestampKey)};
    // One complete run of policy, pins and timestamp must end before the next begins. Interleaving
    // would show as, for example, two policy writes in a row.
    EXPECT_EQ(written, oneWrite + oneWrite);
}

} // namespace
} // namespace velmor
