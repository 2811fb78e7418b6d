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

} // namespace
} // namespace velmor::tunnel::testing
