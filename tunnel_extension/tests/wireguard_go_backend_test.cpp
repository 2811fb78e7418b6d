// The wireguard-go adapter keeps the interface's settings in step with the configuration it
// runs. No engine can start here (no TUN descriptor), which is enough: the settings go first.

#include "provider_fixture.h"
#include "wireguard_go_backend.h"

#include "testing/test_driver.h"

#include <gtest/gtest.h>

namespace velmor::tunnel::testing {
namespace {

using namespace std::chrono_literals;

const velmor::testing::DriveOptions kReal{nullptr, true, 20ms};

const QString kEndpointName = QStringLiteral("de-1.velmorvpn.example:51820");

runtime::Task<QString> awaitAnswer(runtime::Future<QString> answer) {
    co_return co_await answer;
}

// Look-ups answered from a table at once; a name it lacks is never answered.
struct FakeResolver {
    WireGuardGoBackend::EndpointResolver function(runtime::Scheduler &scheduler) {
        return [this, &scheduler](QString endpoint) {
            asked.append(endpoint);
            runtime::Completer<QString> completer(scheduler);
            if (const auto known = answers.find(endpoint); known != answers.end()) {
                completer.complete(known->second);
            }
            unanswered.push_back(completer);
            return awaitAnswer(completer.future());
        };
    }
    std::map<QString, QString> answers;
    QStringList asked;
    std::vector<runtime::Completer<QString>> unanswered;
};

class WireGuardGoBackendTest : public ProviderTest {
protected:
    static wg::WgQuickConfig configWith(const QString &address) {
        wg::WgQuickConfig config = wg::parseWgQuickConfig(clientConfig());
        config.addresses = {address};
        return config;
    }
    std::optional<WireGuardBackendError> run(runtime::Task<std::optional<WireGuardBackendError>> task) {
        return velmor::testing::runToEnd(std::move(task), kReal);
    }
    // An update as the provider makes it: prepared, then handed to the engine.
    std::optional<WireGuardBackendError> update(WireGuardGoBackend &adapter, const wg::WgQuickConfig &config) {
        auto prepared = velmor::testing::runToEnd(adapter.prepareUpdate(config), kReal);
        if (const auto *error = std::get_if<WireGuardBackendError>(&prepared)) {
            return *error;
        }
        return run(adapter.update(std::get<wg::WgQuickConfig>(prepared)));
    }

    static wg::WgQuickConfig named(const QString &address) {
        wg::WgQuickConfig config = configWith(address);
        config.peers.front().endpoint = kEndpointName;
        return config;
    }
    // Virtual time the task took.
    template<typename T>
    std::chrono::nanoseconds timed(runtime::Task<T> task, T *result) {
        const auto before = scheduler.monotonic();
        *result = velmor::testing::runToEnd(std::move(task), kReal);
        return scheduler.monotonic() - before;
    }

    wireguard::EngineOptions options() const {
        wireguard::EngineOptions engine;
        engine.program = QStringLiteral("/nonexistent/wireguard-go");
        engine.interfaceName = QStringLiteral("vtadapt0");
        return engine;
    }
};

TEST_F(WireGuardGoBackendTest, SettingsFollowAChangedConfigurationBeforeTheEngineIsTouched) {
    WireGuardGoBackend adapter(options(), host, log, scheduler);
    const auto first = configWith(QStringLiteral("10.64.0.2/32"));
    const auto second = configWith(QStringLiteral("10.65.0.9/32"));

    // The provider installed the first start's settings itself.
    auto error = run(adapter.start(first));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, WireGuardBackendError::Kind::startWireGuardBackend);
    EXPECT_TRUE(host.installed.empty());

    // A start again (a recovery) with another configuration moves the settings first.
    run(adapter.start(second));
    ASSERT_EQ(host.installed.size(), 1u);
    EXPECT_EQ(host.installed[0], tunnelNetworkSettings(second));
    run(adapter.start(second));
    EXPECT_EQ(host.installed.size(), 1u); // unchanged settings are not sent again

    // An update too; the engine then refuses, as none runs.
    error = update(adapter, first);
    ASSERT_EQ(host.installed.size(), 2u);
    EXPECT_EQ(host.installed[1], tunnelNetworkSettings(first));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, WireGuardBackendError::Kind::invalidState);

    // Settings the service refuses fail the update with that reason and stay as they were.
    host.settingsAnswer = ProviderError{QStringLiteral("service"), 0, QStringLiteral("address in use")};
    error = update(adapter, second);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, WireGuardBackendError::Kind::setNetworkSettings);
    EXPECT_EQ(Access::describe(*error), QStringLiteral("setTunnelNetworkSettings failed: address in use"));
    host.settingsAnswer.reset();
    update(adapter, second);
    EXPECT_EQ(host.installed.size(), 4u); // tried again
}

TEST_F(WireGuardGoBackendTest, AnUpdateBeforeAnyStartTouchesNothing) {
    WireGuardGoBackend adapter(options(), host, log, scheduler);
    const auto config = configWith(QStringLiteral("10.64.0.2/32"));
    auto error = update(adapter, config);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, WireGuardBackendError::Kind::invalidState);
    error = run(adapter.update(config));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, WireGuardBackendError::Kind::invalidState);
    EXPECT_TRUE(host.installed.empty());
}

TEST_F(WireGuardGoBackendTest, ALookUpWithoutAnAnswerEndsAtItsOwnLimitBeforeTheEngineIsTouched) {
    FakeResolver resolver;
    WireGuardGoBackend adapter(options(), host, log, scheduler, resolver.function(scheduler));
    const auto first = configWith(QStringLiteral("10.64.0.2/32"));
    run(adapter.start(first)); // no engine here, but the settings in force are known now

    // A name never resolved: the update has no address for it, and the settings stay.
    PreparedUpdate prepared;
    EXPECT_EQ(timed(adapter.prepareUpdate(named(QStringLiteral("10.65.0.9/32"))), &prepared),
              wireguard::kEndpointLookupLimit);
    const auto *error = std::get_if<WireGuardBackendError>(&prepared);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, WireGuardBackendError::Kind::dnsResolution);
    EXPECT_EQ(error->failedEndpoints, QStringList{kEndpointName});
    EXPECT_TRUE(host.installed.empty());

    // Once resolved, the address it had is what a later update goes on with.
    resolver.answers[kEndpointName] = QStringLiteral("198.51.100.4:51820");
    prepared = velmor::testing::runToEnd(adapter.prepareUpdate(named(QStringLiteral("10.64.0.2/32"))), kReal);
    ASSERT_TRUE(std::holds_alternative<wg::WgQuickConfig>(prepared));
    resolver.answers.clear();
    EXPECT_EQ(timed(adapter.prepareUpdate(named(QStringLiteral("10.65.0.9/32"))), &prepared),
              wireguard::kEndpointLookupLimit);
    const auto *ready = std::get_if<wg::WgQuickConfig>(&prepared);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->peers.front().endpoint, QStringLiteral("198.51.100.4:51820"));
    ASSERT_EQ(host.installed.size(), 1u);
    EXPECT_EQ(host.installed[0], tunnelNetworkSettings(*ready));

    // A start looks its names up first, within the same limit, and says why it did not start.
    WireGuardGoBackend fresh(options(), host, log, scheduler, resolver.function(scheduler));
    std::optional<WireGuardBackendError> failure;
    EXPECT_EQ(timed(fresh.start(named(QStringLiteral("10.64.0.2/32"))), &failure), wireguard::kEndpointLookupLimit);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, WireGuardBackendError::Kind::dnsResolution);
    EXPECT_EQ(resolver.asked.count(kEndpointName), 4);
}

TEST_F(WireGuardGoBackendTest, TheSystemsResolverAnswersOnTheEventLoop) {
    const auto resolve = WireGuardGoBackend::systemResolver(scheduler);
    const QString local = velmor::testing::runToEnd(resolve(QStringLiteral("localhost:51820")), kReal);
    EXPECT_TRUE(local == QStringLiteral("127.0.0.1:51820") || local == QStringLiteral("[::1]:51820"))
        << local.toStdString();
    EXPECT_THROW(velmor::testing::runToEnd(resolve(QStringLiteral("no-port")), kReal), wireguard::EngineError);
}

} // namespace
} // namespace velmor::tunnel::testing
