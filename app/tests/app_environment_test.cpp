/*
 * Checks how build values resolve to an environment, which addresses and names that environment
 * yields, and how an account session follows the selection. Most tests are tables: testValues()
 * joins a row's name and address with two fixed hosts, and the loop compares the outcome with the
 * row. stateErrorOf() turns a thrown StateError into an optional message, so success and failure
 * can share one table. The select test changes process-wide state, so it picks an environment
 * before it asks for the current session. The last test reads the values really compiled in and
 * skips itself when the build was configured differently.
 */
#include "config/app_environment.h"
#include "config/environment_session.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

// Readable QString values in failure output.
void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

namespace velmor {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in
// AppEnvironment's own namespace and outside the unnamed one below.
void PrintTo(AppEnvironment environment, std::ostream *out) {
    *out << environment.name().toStdString();
}

namespace {

using Id = AppEnvironment::Id;

// Hosts unlike the compiled defaults, so a test passes only if the values given are used.
BuildValues testValues(const QString &environmentName, const QString &backendBaseUrl) {
    // The values are positional and all four are strings, so swapping two of them would still
    // compile and show up only as failing cases.
    return {environmentName, backendBaseUrl, QStringLiteral("example.test"), QStringLiteral("beta.example.test")};
}

// The StateError message `call` throws, or nullopt when it returns.
template<typename F>
std::optional<QString> stateErrorOf(F &&call) {
    try {
        call();
    } catch (const runtime::StateError &error) {
        // Only StateError becomes a value. Another exception type leaves the helper, so it cannot
        // pass for the expected error.
        return error.message();
    }
    // A plain return gives nullopt, which is not the same as a StateError with an empty message.
    return std::nullopt;
}

// A given name must agree with the address; without a name the address decides. Each row ends
// either in an environment or in the exact text of the error.
TEST(AppEnvironmentTest, ResolvesTheBuildValuesOrExplainsTheMistake) {
    struct Case {
        const char *label;
        QString environmentName;
        QString backendBaseUrl;
        // When empty, resolve() must throw and `error` holds the message; otherwise `error` is
        // ignored.
        std::optional<Id> expected;
        QString error;
    };
    // Beta is inferred only when the address's host equals beta.example.test, ignoring case. Port
    // 99999 lies above the limit of 65535, so that address has no usable host, and a text without
    // "//" has no host part at all; both rows fall back to production. Messages quote trimmed
    // input: " Staging " appears as "Staging", with its capital kept, while "PRODUCTION" is
    // reported by its table name, production.
    const std::vector<Case> cases = {
        {"name trimmed and case-insensitive", " Beta ", "", Id::beta, {}},
        {"nothing configured", "", "", Id::production, {}},
        {"inferred from beta host", "", "https://BETA.Example.Test/velmorvpnapi", Id::beta, {}},
        {"inferred from padded address", "", "  https://beta.example.test/x/api \n", Id::beta, {}},
        {"subdomain of beta host is not beta", "", "https://api.beta.example.test/x", Id::production, {}},
        {"unparsable address infers production", "", "https://beta.example.test:99999/x", Id::production, {}},
        {"address without host infers production", "", "beta.example.test/velmorvpnapi", Id::production, {}},
        {"matching pair", "beta", "https://beta.example.test/velmorvpnapi", Id::beta, {}},
        {"name with empty address", "production", "  ", Id::production, {}},
        {"beta name, production address", "beta", " https://example.test/velmorvpnapi ", std::nullopt,
         "CONFIGURATION ERROR: VELMORVPN_ENV=beta contradicts BACKEND_BASE_URL=https://example.test/velmorvpnapi "
         "(host implies production). Pass a matching pair or drop VELMORVPN_ENV so it is inferred."},
        {"production name, beta address", "PRODUCTION", "https://beta.example.test/velmorvpnapi", std::nullopt,
         "CONFIGURATION ERROR: VELMORVPN_ENV=production contradicts "
         "BACKEND_BASE_URL=https://beta.example.test/velmorvpnapi (host implies beta). Pass a matching pair or drop "
         "VELMORVPN_ENV so it is inferred."},
        {"unknown name", " Staging ", "https://beta.example.test/velmorvpnapi", std::nullopt,
         "CONFIGURATION ERROR: unknown VELMORVPN_ENV \"Staging\". Expected one of: production, beta."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const BuildValues values = testValues(c.environmentName, c.backendBaseUrl);
        // The lambda hands its result out through this variable, which stays empty if resolve()
        // throws.
        std::optional<AppEnvironment> resolved;
        const auto error = stateErrorOf([&] { resolved = AppEnvironment::resolve(values); });
        if (c.expected) {
            // Has to be an ASSERT: after a throw `resolved` is empty, and the next line
            // dereferences it.
            ASSERT_EQ(error, std::nullopt);
            EXPECT_EQ(resolved->id(), *c.expected);
        } else {
            // If resolve() returns where it should have failed, `error` is nullopt, which equals
            // no message, so the row fails.
            EXPECT_EQ(error, c.error);
        }
    }
}

// Lookup by name trims and ignores case like resolve(), but reports an unknown name as nullopt
// instead of throwing.
TEST(AppEnvironmentTest, LooksUpNamesInTableOrder) {
    // Checked first because front() on an empty list is undefined.
    ASSERT_EQ(AppEnvironment::values().size(), 2);
    EXPECT_EQ(AppEnvironment::values().front(), AppEnvironment::production());
    EXPECT_EQ(AppEnvironment::byName(QStringLiteral("\tPRODUCTION ")), AppEnvironment::production());
    EXPECT_EQ(AppEnvironment::byName(QStringLiteral("beta")), AppEnvironment::beta());
    // A null name gets no default here; falling back to production is left to resolve().
    EXPECT_EQ(AppEnvironment::byName(QString()), std::nullopt);
    // This is production's crash-report name, not its lookup name, so it must not be found.
    EXPECT_EQ(AppEnvironment::byName(QStringLiteral("cutover-production")), std::nullopt);
}

// The configured address belongs to the one environment the values resolve to. The address on port
// 8443 has beta's host, so beta gets it trimmed but otherwise unchanged, with no "/api" added.
// Production, asked with the same values, gets its own address built from example.test.
TEST(AppEnvironmentTest, EffectiveApiBaseUrlPrefersTheConfiguredAddressOnlyForTheBuildsEnvironment) {
    struct Case {
        const char *label;
        BuildValues values;
        // The environment being asked, which may differ from the one the values resolve to.
        AppEnvironment environment;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"build's environment, address without /api", testValues("", " https://beta.example.test:8443/base "),
         AppEnvironment::beta(), "https://beta.example.test:8443/base"},
        {"build's environment, address with /api", testValues("beta", "https://beta.example.test/velmorvpnapi/api"),
         AppEnvironment::beta(), "https://beta.example.test/velmorvpnapi/api"},
        {"other environment", testValues("", "https://beta.example.test:8443/base"), AppEnvironment::production(),
         "https://example.test/velmorvpnapi/api"},
        {"no address configured", testValues("beta", ""), AppEnvironment::beta(),
         "https://beta.example.test/velmorvpnapi/api"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.environment.effectiveApiBaseUrl(c.values), c.expected);
    }

    // Beta matches the name here, yet the call must still throw: contradictory values give no
    // address at all, not a choice between the two.
    const auto contradiction = testValues("beta", "https://example.test/velmorvpnapi");
    EXPECT_NE(stateErrorOf([&] { AppEnvironment::beta().effectiveApiBaseUrl(contradiction); }), std::nullopt);
}

TEST(AppEnvironmentTest, DerivesLinksAndCrashReportNamesFromTheHost) {
    // With both empty these values resolve to production, yet beta still links to its own host:
    // links depend on the environment asked, not on the resolved one.
    const BuildValues values = testValues("", "");
    const AppEnvironment beta = AppEnvironment::beta();
    EXPECT_EQ(beta.supportUrl(values), "https://beta.example.test/support");
    EXPECT_EQ(beta.termsOfServiceUrl(values), "https://beta.example.test/tos");
    EXPECT_EQ(beta.privacyPolicyUrl(values), "https://beta.example.test/privacy-policy");
    EXPECT_EQ(beta.downloadsUrl(values), "https://beta.example.test/downloads");
    EXPECT_EQ(beta.accountDeletionUrl(values), "https://beta.example.test/billing/account/delete");
    EXPECT_EQ(AppEnvironment::production().supportUrl(values), "https://example.test/support");

    // Production reports crashes under a name other than its lookup name, while beta uses the same
    // word for both.
    EXPECT_EQ(AppEnvironment::production().crashReportEnvironment(), "cutover-production");
    EXPECT_EQ(beta.crashReportEnvironment(), "beta");
}

// A host is allowed if it equals the site domain or ends with a dot and that domain, ignoring
// case. The dot matters: "badexample.test" ends with "example.test" too but is a different domain.
// An empty site domain allows nothing, although every string ends with an empty one.
TEST(AppEnvironmentTest, AllowsOnlyTheSiteDomainAndItsSubdomains) {
    struct Case {
        QString host;
        QString siteDomain;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"example.test", "example.test", true},
        {"Flags.CDN.Example.TEST", "example.test", true},
        {"cdn.example.test", "Example.Test", true},
        {"badexample.test", "example.test", false},
        {"example.test.attacker.invalid", "example.test", false},
        {"test", "example.test", false},
        {"", "example.test", false},
        {"anything.invalid", "", false},
        {"", "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.host + QStringLiteral(" in ") + c.siteDomain).toStdString());
        BuildValues values = testValues("", "");
        // Only the site domain varies; the other values stay as in the other tests.
        values.siteDomain = c.siteDomain;
        EXPECT_EQ(AppEnvironment::isAllowedHost(c.host, values), c.allowed);
    }
}

// Switching must leave nothing of the old account usable: whoever still holds the old session gets
// an error from its guard, and stored values are kept apart by keys that carry the environment's
// name.
TEST(EnvironmentSessionTest, SelectRetiresTheCurrentSessionAndStartsAnother) {
    AppEnvironment::select(AppEnvironment::production());
    const auto first = EnvironmentSession::current();
    // Without a select() in between, current() returns the same session again.
    EXPECT_EQ(EnvironmentSession::current(), first);
    EXPECT_EQ(first->storageKey(QStringLiteral("token")), "env_production_token");

    AppEnvironment::select(AppEnvironment::beta());
    const auto second = EnvironmentSession::current();
    ASSERT_NE(second, first);
    // `first` still points to a live object after the switch, just as it would for a slow caller,
    // so it can be asked and must refuse.
    EXPECT_FALSE(first->isActive());
    EXPECT_EQ(stateErrorOf([&] { first->requireActive(); }), "This account session has ended.");
    EXPECT_EQ(second->environment(), AppEnvironment::beta());
    EXPECT_TRUE(second->isActive());
    EXPECT_TRUE(second->isWritable());
    EXPECT_EQ(second->storageKey(QStringLiteral("token")), "env_beta_token");

    EXPECT_EQ(AppEnvironment::selected(), AppEnvironment::beta());
    // The constants functions take no environment; they follow the selection and so give beta's
    // links now.
    EXPECT_EQ(constants::supportUrl(), AppEnvironment::beta().supportUrl());
    EXPECT_EQ(constants::accountDeletionUrl(), AppEnvironment::beta().accountDeletionUrl());
}

// Retirement outranks freezing: a session that is both reports that it has ended. Freezing alone
// blocks requireWritable() but lets requireActive() pass.
TEST(EnvironmentSessionTest, GuardsReportEndedBeforeFrozen) {
    struct Case {
        const char *label;
        bool retired;
        bool writable;
        // The message each guard throws, or nullopt where it must return.
        std::optional<QString> activeError;
        std::optional<QString> writableError;
    };
    const QString ended = QStringLiteral("This account session has ended.");
    const QString transition = QStringLiteral("Account transition is in progress.");
    const std::vector<Case> cases = {
        {"live", false, true, std::nullopt, std::nullopt},
        {"frozen", false, false, std::nullopt, transition},
        {"retired", true, true, ended, ended},
        {"retired while frozen", true, false, ended, ended},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Built directly instead of through current(), so retiring it leaves the process's current
        // session alone.
        EnvironmentSession session(AppEnvironment::production());
        // Frozen first in every row, so the "live" row also shows that a freeze can be lifted.
        session.setWritable(false);
        session.setWritable(c.writable);
        if (c.retired) {
            EXPECT_FALSE(session.retire());
        }
        EXPECT_EQ(stateErrorOf([&] { session.requireActive(); }), c.activeError);
        EXPECT_EQ(stateErrorOf([&] { session.requireWritable(); }), c.writableError);
    }
}

TEST(AppEnvironmentTest, ShippedConfigurationIsProduction) {
    const BuildValues compiled = BuildValues::compiled();
    // Runs only for an explicit "production" with production's own address. An empty name would
    // resolve to production as well but is skipped here.
    if (compiled.environmentName.trimmed() != QStringLiteral("production") ||
        compiled.backendBaseUrl.trimmed() != AppEnvironment::production().backendBaseUrl(compiled)) {
        GTEST_SKIP() << "built with a non-default environment";
    }
    EXPECT_EQ(AppEnvironment::resolve(), AppEnvironment::production());
    EXPECT_EQ(AppEnvironment::production().effectiveApiBaseUrl(), compiled.backendBaseUrl.trimmed());
    // Beta is not this build's environment, so the configured address must not leak into it.
    EXPECT_EQ(AppEnvironment::beta().effectiveApiBaseUrl(), AppEnvironment::beta().apiBaseUrl());
}

} // namespace
} // namespace velmor
