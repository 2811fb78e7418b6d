/*
 * Checks how WireguardAdapter orders, refuses and abandons tunnel changes, with a recording
 * platform in place of the native one and virtual time in place of real delays. Changes enter one
 * chain shared by the whole process; the tests drive the scheduler and compare the recorded events
 * with the expected order. Two kinds of adapter share a session: the fixture's engine, built with
 * false, obeys the mutation guard and the session's retirement, while a controller built with true
 * passes both. Since the chain outlives a test, teardown drains it.
 */
#include "services/wire_guard/wireguard_adapter.h"

#include "runtime/errors.h"
#include "services/wire_guard/vpn_mutation_guard.h"
#include "testing/state_error_of.h"
#include "testing/virtual_time.h"
#include "wireguard_plugin_platform.h"

#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using velmor::AppEnvironment;
using velmor::EnvironmentSession;
using velmor::ScopedVpnMutationBlock;
using velmor::WireguardAdapter;
using velmor::runtime::PlatformError;
using velmor::runtime::StateError;
using velmor::runtime::Subscription;
using velmor::runtime::Task;
using velmor::testing::driveUntil;
using velmor::testing::runToEnd;
using velmor::testing::Started;
using velmor::testing::stateMessage;
using velmor::testing::VirtualTimeTest;
namespace wg = velmor::wireguard_plugin;

namespace {

// Records every call as "<method>" on entry and "<method> end" on completion; calls listed in
// `slow` take 100 ms of virtual time, those in `failing` throw after that.
class FakePlatform final : public wg::WireguardPluginPlatform {
public:
    // Entries stand in the order in which the calls ran, so comparing the whole list shows overlap
    // as well as order: another name between "connect one" and "connect one end" means that the
    // two calls overlapped.
    QStringList events;
    // For this set and the next, an entry can be a bare method name such as "connect", which
    // matches every call of it, or the full text such as "connect one", which matches that call
    // alone.
    QSet<QString> slow;
    QSet<QString> failing;

    Task<void> nativeInit() override { co_await step(QStringLiteral("nativeInit")); }
    Task<void> setupTunnel(QString bundleId, QString) override { co_await step("setupTunnel " + bundleId); }
    Task<void> connect(QString cfg, std::optional<QString>) override { co_await step("connect " + cfg); }
    Task<QString> reconfigure(QString cfg, QString) override {
        co_await step("reconfigure " + cfg);
        co_return QStringLiteral("ok");
    }
    Task<void> disconnect() override { co_await step(QStringLiteral("disconnect")); }
    Task<void> startSavedTunnel() override { co_await step(QStringLiteral("startSavedTunnel")); }
    Task<QString> restartTunnel() override {
        co_await step(QStringLiteral("restartTunnel"));
        co_return QStringLiteral("ok");
    }
    Task<bool> restorePreviousTunnel() override {
        co_await step(QStringLiteral("restorePreviousTunnel"));
        co_return true;
    }
    Task<wg::ConnectionStatus> status() override {
        co_await step(QStringLiteral("status"));
        co_return wg::ConnectionStatus::connected;
    }
    Subscription statusStream(StatusListener, StreamErrorListener) override {
        // Leaves no " end" entry, because it returns its subscription at once instead of going
        // through step().
        events << QStringLiteral("statusStream");
        return Subscription([] {});
    }
    Task<std::optional<wg::TunnelStatistics>> getTunnelStatistics() override {
        co_await step(QStringLiteral("getTunnelStatistics"));
        co_return std::nullopt;
    }
    Task<std::optional<QString>> savedTunnelLocation() override {
        co_await step(QStringLiteral("savedTunnelLocation"));
        co_return std::nullopt;
    }
    Task<std::optional<bool>> runningKillSwitch() override {
        co_await step(QStringLiteral("runningKillSwitch"));
        co_return std::nullopt;
    }
    Task<std::optional<QString>> runningPeerPublicKey() override {
        co_await step(QStringLiteral("runningPeerPublicKey"));
        co_return std::nullopt;
    }
    Task<bool> setKillSwitchPolicy(bool, bool, std::optional<bool>) override {
        co_await step(QStringLiteral("setKillSwitchPolicy"));
        co_return true;
    }
    Task<wg::KillSwitchState> getKillSwitchState() override {
        co_await step(QStringLiteral("getKillSwitchState"));
        co_return wg::KillSwitchState{};
    }
    Task<void> logDecision(QString) override { co_await step(QStringLiteral("logDecision")); }
    Task<void> cancelPendingSetup() override { co_await step(QStringLiteral("cancelPendingSetup")); }
    Task<bool> isOtherVpnActive() override {
        co_await step(QStringLiteral("isOtherVpnActive"));
        co_return false;
    }
    Task<void> removeTunnelConfiguration(QString, QString) override {
        co_await step(QStringLiteral("removeTunnelConfiguration"));
    }
    Task<void> clearTunnelConfiguration(QString) override { co_await step(QStringLiteral("clearTunnelConfiguration")); }
    // From here to networkChanges() the overrides bypass step(): they leave no event, and neither
    // slow nor failing affects them.
    Task<std::optional<int>> measureLatency(QString, int) override { co_return std::nullopt; }
    Task<std::optional<QString>> getCurrentSsid() override { co_return std::nullopt; }
    void openVpnSettings(std::optional<QString>) override {}
    Subscription networkChanges(NetworkChangeListener) override {
        return Subscription([] {});
    }

    // Keeps the entry events by dropping whatever ends in " end". An argument with that ending
    // would be dropped too, so configuration names used in the tests must avoid it.
    QStringList calls() const {
        QStringList entered;
        for (const QString &event : events) {
            if (!event.endsWith(QStringLiteral(" end"))) {
                entered << event;
            }
        }
        return entered;
    }

private:
    Task<void> step(QString name) {
        // "connect one" gives "connect"; a name without a space comes back whole.
        const QString method = name.section(QLatin1Char(' '), 0, 0);
        events << name;
        if (slow.contains(method) || slow.contains(name)) {
            // Suspends the call while virtual time moves on. This is the window in which a test
            // can issue a read, raise the guard or let a caller time out.
            co_await velmor::runtime::Scheduler::instance().sleep(100ms);
        }
        // Written before the throw, so a failing call also leaves a closed pair in the list.
        events << name + QStringLiteral(" end");
        if (failing.contains(method) || failing.contains(name)) {
            throw PlatformError(QStringLiteral("boom"), QStringLiteral("native failure"));
        }
    }
};

// Turns a Task<QString> or Task<bool> into a Task<void>, so that operations with different results
// fit the one std::function type below. An exception from the inner task still leaves through
// co_await, which the refusal tests rely on.
template<typename T>
Task<void> discard(Task<T> task) {
    co_await std::move(task);
}

// Each queued operation, its result dropped, and the platform method it reaches.
struct QueuedOperation {
    // Must equal the first word of the event that the fake records, since the guard test compares
    // the two.
    const char *method;
    std::function<Task<void>(WireguardAdapter &)> call;
};

// Built on first use and then kept. Each entry takes the adapter as an argument, so the same list
// runs against the engine and the controller; an operation added here is covered by both the guard
// test and the retired session test.
const std::vector<QueuedOperation> &queuedOperations() {
    static const std::vector<QueuedOperation> operations = {
        {"setupTunnel", [](WireguardAdapter &a) { return a.setupTunnel(QStringLiteral("bundle")); }},
        {"connect", [](WireguardAdapter &a) { return a.connect(QStringLiteral("cfg"), QStringLiteral("Paris")); }},
        {"reconfigure",
         [](WireguardAdapter &a) { return discard(a.reconfigure(QStringLiteral("cfg"), QStringLiteral("Paris"))); }},
        {"disconnect", [](WireguardAdapter &a) { return a.disconnect(); }},
        {"startSavedTunnel", [](WireguardAdapter &a) { return a.startSavedTunnel(); }},
        {"restartTunnel", [](WireguardAdapter &a) { return discard(a.restartTunnel()); }},
        {"restorePreviousTunnel", [](WireguardAdapter &a) { return discard(a.restorePreviousTunnel()); }},
        {"setKillSwitchPolicy", [](WireguardAdapter &a) { return discard(a.setKillSwitchPolicy(true, false)); }},
        {"removeTunnelConfiguration", [](WireguardAdapter &a) { return a.removeTunnelConfiguration(); }},
        {"clearTunnelConfiguration", [](WireguardAdapter &a) { return a.clearTunnelConfiguration(); }},
    };
    return operations;
}

class WireguardAdapterTest : public VirtualTimeTest {
protected:
    // Runs while the fixture's members still exist, so a step left in the chain can still reach
    // the fake platform.
    void TearDown() override {
        // The chain is process-wide: leave it idle for the next test in this process.
        runToEnd(WireguardAdapter::drainMutations());
        VirtualTimeTest::TearDown();
    }

    FakePlatform platform;
    // Members are destroyed in reverse order, so the installation ends before the platform it was
    // given goes away.
    wg::ScopedWireguardPluginPlatform installed{platform};
    std::shared_ptr<EnvironmentSession> session = std::make_shared<EnvironmentSession>(AppEnvironment::production());
    // Uses the same session as the controllers that tests create, so a difference in behaviour
    // between them comes from the first argument.
    WireguardAdapter engine{false, session};
};

// "connect two" comes from the controller yet waits for the engine's "connect one", which shows
// that the chain belongs to no single adapter. With connect slow, the two connects take 100 ms
// each, so the disconnect is entered after about 200 ms of virtual time.
TEST_F(WireguardAdapterTest, ChangesFromAnyAdapterRunOneAtATimeInOrderWhileReadsPassThrough) {
    WireguardAdapter controller{true, session};
    platform.slow = {QStringLiteral("connect")};

    Started<void> first(engine.connect(QStringLiteral("one")));
    Started<void> second(controller.connect(QStringLiteral("two")));
    Started<void> third(engine.disconnect());
    // A read issued while the first change waits for the native side is answered at once.
    ASSERT_TRUE(driveUntil([&] { return platform.events.contains("connect one"); }));
    Started<WireguardAdapter::ConnectionStatus> status(engine.status());
    ASSERT_TRUE(driveUntil([&] { return status.done(); }));
    // Had status() joined the chain, it could not have finished while the first change was still
    // running.
    EXPECT_FALSE(first.done());

    ASSERT_TRUE(driveUntil([&] { return third.done(); }));
    EXPECT_FALSE(first.failed() || second.failed() || third.failed());
    EXPECT_EQ(status.value(), WireguardAdapter::ConnectionStatus::connected);
    EXPECT_EQ(platform.events, (QStringList{"connect one", "status", "status end", "connect one end", "connect two",
                                            "connect two end", "disconnect", "disconnect end"}));
}

// Puts two kinds of trouble in one chain: a caller's timeout on the first step and a native
// exception on the second. Each must reach its own caller, and the disconnect behind them must
// still succeed.
TEST_F(WireguardAdapterTest, FailedOrAbandonedStepsDoNotStopTheChain) {
    platform.slow = {QStringLiteral("connect")};
    platform.failing = {QStringLiteral("reconfigure")};

    // The caller gives up on the first step; the step still runs to its end before the next.
    Started<void> abandoned(velmor::runtime::withTimeout(engine.connect(QStringLiteral("slow")), 10ms));
    Started<QString> failed(engine.reconfigure(QStringLiteral("bad"), QStringLiteral("Paris")));
    Started<void> disconnect(engine.disconnect());
    ASSERT_TRUE(driveUntil([&] { return abandoned.done() && failed.done() && disconnect.done(); }));

    // The timeout strikes at 10 ms while the connect needs 100 ms, so the caller's task ends about
    // 90 ms before the step does.
    ASSERT_TRUE(abandoned.failed());
    EXPECT_THROW(std::rethrow_exception(abandoned.error()), velmor::runtime::TimeoutError);
    ASSERT_TRUE(failed.failed());
    try {
        std::rethrow_exception(failed.error());
    } catch (const PlatformError &error) {
        // "boom" is the code thrown by step(), so the native error comes through the chain with
        // its code unchanged.
        EXPECT_EQ(error.code(), "boom");
    }
    EXPECT_FALSE(disconnect.failed());
    // "connect slow end" precedes "reconfigure bad" although the caller had already left: giving
    // up the wait neither cancels the native call nor lets the next step in early.
    EXPECT_EQ(platform.events, (QStringList{"connect slow", "connect slow end", "reconfigure bad",
                                            "reconfigure bad end", "disconnect", "disconnect end"}));
}

TEST_F(WireguardAdapterTest, SetupAskedToCancelAtItsTurnFailsWithoutANativeCall) {
    struct Case {
        const char *name;
        std::optional<bool> cancelled; // none: no callback
        bool reachesPlatform;
    };
    const std::vector<Case> cases = {
        {"no callback", std::nullopt, true},
        {"callback says false", false, true},
        {"callback says true by its turn", true, false},
    };
    platform.slow = {QStringLiteral("connect")};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        platform.events.clear();
        // Still false while the changes are being queued and set just afterwards. A callback asked
        // at queuing time would read false, and the third case would wrongly reach the platform.
        auto flag = std::make_shared<bool>(false);
        int asked = 0;
        // Stays empty in the first case, where the set-up must go ahead with nobody to ask.
        WireguardAdapter::Cancelled callback;
        if (c.cancelled) {
            callback = [flag, &asked] {
                ++asked;
                return *flag;
            };
        }
        // The set-up waits behind a slow change; its attempt is superseded meanwhile.
        Started<void> before(engine.connect(QStringLiteral("before")));
        Started<void> setup(engine.setupTunnel(QStringLiteral("bundle"), callback));
        Started<void> after(engine.disconnect());
        *flag = c.cancelled.value_or(false);
        ASSERT_TRUE(driveUntil([&] { return setup.done() && after.done(); }));

        EXPECT_EQ(platform.calls().contains("setupTunnel bundle"), c.reachesPlatform);
        // The callback is asked exactly once per set-up, also when it answers false and the set-up
        // proceeds.
        EXPECT_EQ(asked, c.cancelled ? 1 : 0);
        EXPECT_FALSE(after.failed());
        // The disconnect queued behind comes last in all three cases, so a cancelled set-up gives
        // up its turn without blocking what follows.
        EXPECT_EQ(platform.calls().last(), "disconnect");
        if (c.reachesPlatform) {
            EXPECT_FALSE(setup.failed());
            continue;
        }
        ASSERT_TRUE(setup.failed());
        try {
            std::rethrow_exception(setup.error());
        } catch (const PlatformError &error) {
            // A code of its own lets a caller tell a superseded set-up from a native failure such
            // as the fake's "boom".
            EXPECT_EQ(error.code(), "vpn_operation_superseded");
            EXPECT_EQ(error.message(), "VPN setup was cancelled before it started");
        } catch (...) {
            ADD_FAILURE() << "expected a platform error";
        }
    }
}

// Takes every operation through three phases: the engine is refused under the block, the
// controller passes under the same block, and the engine passes once the block is gone.
TEST_F(WireguardAdapterTest, GuardRefusesEveryChangeUnlessBypassed) {
    WireguardAdapter controller{true, session};
    for (const auto &operation : queuedOperations()) {
        SCOPED_TRACE(operation.method);
        platform.events.clear();
        {
            // Lasts until the inner brace closes. Its destruction has to lift the refusal, or the
            // engine's last call in this loop would throw.
            ScopedVpnMutationBlock block;
            try {
                // Rethrows the task's exception here, so the next line is reached when the change
                // was let through.
                runToEnd(operation.call(engine));
                ADD_FAILURE() << "a guarded change ran during a transition";
            } catch (const StateError &error) {
                EXPECT_EQ(error.message(), "VPN environment transition is in progress.");
            }
            EXPECT_TRUE(platform.events.isEmpty());

            runToEnd(operation.call(controller));
            // value(0) yields an empty string for an empty list, so a call that never came shows
            // up as a failed comparison instead of an index error. section() cuts "connect cfg"
            // down to "connect".
            EXPECT_EQ(platform.calls().value(0).section(QLatin1Char(' '), 0, 0), operation.method);
        }
        platform.events.clear();
        runToEnd(operation.call(engine));
        // The controller's events were cleared above, so a size of 1 means that the operation
        // makes a single native call.
        EXPECT_EQ(platform.calls().size(), 1);
    }
}

TEST_F(WireguardAdapterTest, GuardIsReadWhenTheStepStarts) {
    platform.slow = {QStringLiteral("connect")};
    // Optional, so that the block can begin in the middle of the test, at emplace(), and not where
    // it is declared.
    std::optional<ScopedVpnMutationBlock> block;
    bool cancelledAsked = false;

    Started<void> running(engine.connect(QStringLiteral("before")));
    Started<void> queued(engine.disconnect());
    // If asked, this callback would turn the refusal into a "vpn_operation_superseded" error, so
    // the message checked below reveals which test the adapter makes first.
    Started<void> setup(engine.setupTunnel(QStringLiteral("bundle"), [&cancelledAsked] {
        cancelledAsked = true;
        return true;
    }));
    ASSERT_TRUE(driveUntil([&] { return platform.events.contains("connect before"); }));
    block.emplace(); // the switch begins while the changes wait their turn
    ASSERT_TRUE(driveUntil([&] { return queued.done() && setup.done(); }));

    // This change had already reached the platform when the block began, and the block does not
    // interrupt it.
    EXPECT_FALSE(running.failed());
    ASSERT_TRUE(queued.failed());
    EXPECT_EQ(stateMessage(queued.error()), "VPN environment transition is in progress.");
    // The guard comes before the superseded check.
    EXPECT_EQ(stateMessage(setup.error()), "VPN environment transition is in progress.");
    EXPECT_FALSE(cancelledAsked);
    EXPECT_EQ(platform.calls(), QStringList{"connect before"});
}

TEST_F(WireguardAdapterTest, RetiredSessionRefusesChangesButStillAnswersReads) {
    WireguardAdapter controller{true, session};
    // The controller holds the same retired session, so its disconnect below gets through by its
    // own exemption and not because its session is still live.
    session->retire();

    for (const auto &operation : queuedOperations()) {
        SCOPED_TRACE(operation.method);
        try {
            runToEnd(operation.call(engine));
            ADD_FAILURE() << "a change ran for a retired session";
        } catch (const StateError &error) {
            EXPECT_EQ(error.message(), "VPN environment transition is in progress.");
        }
    }
    EXPECT_TRUE(platform.events.isEmpty());

    EXPECT_EQ(runToEnd(engine.status()), WireguardAdapter::ConnectionStatus::connected);
    // This call and cancelPendingSetup() are more than reads, yet they too stay open to an engine
    // whose session is retired.
    runToEnd(engine.nativeInit());
    runToEnd(engine.getTunnelStatistics());
    runToEnd(engine.getKillSwitchState());
    runToEnd(engine.cancelPendingSetup());
    EXPECT_FALSE(runToEnd(engine.isOtherVpnActive()));
    runToEnd(controller.disconnect()); // the controller can still tear the tunnel down
    EXPECT_EQ(platform.calls(), (QStringList{"status", "nativeInit", "getTunnelStatistics", "getKillSwitchState",
                                             "cancelPendingSetup", "isOtherVpnActive", "disconnect"}));
}

} // namespace
