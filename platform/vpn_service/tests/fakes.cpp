/*
 * Stands in for the network, firewall, DNS and tunnel process, so a test can run the service
 * without changing the machine's settings. The network, firewall and DNS fakes share one
 * NetworkLog: an operation first records its step, which may throw, and then updates the state
 * that tests read or preset. The launcher joins the service's FramedLink to a FakeTunnel over a
 * socketpair. Messages from the service reach FakeTunnel::handle, which replies at once or spawns
 * a coroutine. The launcher's list keeps tunnels alive past their processes, so process and tunnel
 * refer to each other without owning.
 */
#include "fakes.h"

#include "runtime/errors.h"

#include <QLocalSocket>

#include <sys/socket.h>

#include <utility>

namespace velmor::vpn_service::testing {

void NetworkLog::step(const QString &name) {
    steps << name;
    // The name is already recorded, so a failed step still shows in the log. The match is on the
    // whole string, arguments included: "network.mtu 1280" fails for that MTU alone, and plain
    // "network.mtu" matches nothing.
    if (!failStep.isEmpty() && name == failStep) {
        // The codes the real parts throw.
        const QString code = name.startsWith(QStringLiteral("firewall.")) ? QStringLiteral("firewall_failed")
                             : name.startsWith(QStringLiteral("dns."))    ? QStringLiteral("dns_failed")
                                                                          : QStringLiteral("network_settings_failed");
        throw runtime::PlatformError(code, name + QStringLiteral(" failed"));
    }
}

TunnelRouting FakeNetwork::takeFreeRouting() {
    log_.step(QStringLiteral("network.take %1 %2").arg(log_.freeRouting.table).arg(log_.freeRouting.fwmark));
    // Assigned after the step, so a take that throws leaves the previous table and mark in place.
    log_.routing = log_.freeRouting;
    return log_.routing;
}
void FakeNetwork::apply(const QString &interfaceName, const TunnelNetworkSettings &settings) {
    log_.step(QStringLiteral("network.apply ") + interfaceName);
    log_.applied = settings;
}
void FakeNetwork::setMtu(const QString &, int mtu) {
    log_.step(QStringLiteral("network.mtu %1").arg(mtu));
}
void FakeNetwork::clear(const QString &) {
    log_.step(QStringLiteral("network.clear"));
    log_.applied.reset();
}
void FakeNetwork::setAttachedNetworks(const QStringList &prefixes) {
    log_.step(QStringLiteral("network.attached ") + prefixes.join(QLatin1Char(' ')));
    log_.attachedNetworks = prefixes;
}
bool FakeNetwork::reassert() {
    log_.step(QStringLiteral("network.reassert"));
    // Reads and clears the flag in one go: the first call after a test sets it returns true, the
    // next false.
    return std::exchange(log_.routingRemoved, false);
}

void FakeFirewall::applyKillSwitch(const KillSwitchRules &rules) {
    log_.step(QStringLiteral("firewall.killSwitch"));
    log_.killSwitch = true;
    log_.rules = rules;
}
void FakeFirewall::removeKillSwitch() {
    log_.step(QStringLiteral("firewall.remove"));
    // The last rules stay in the log for tests to inspect; only this flag says whether they are in
    // force.
    log_.killSwitch = false;
}
void FakeFirewall::applyMarkRules(std::uint32_t fwmark) {
    log_.step(QStringLiteral("firewall.mark"));
    log_.markRules = true;
    log_.markRulesFwmark = fwmark;
}
void FakeFirewall::removeMarkRules() {
    log_.step(QStringLiteral("firewall.unmark"));
    log_.markRules = false;
}

// Records no step, because the service did not ask for this, and so failStep cannot interrupt it.
void FakeFirewall::flushedFromOutside() {
    log_.killSwitch = false;
    log_.rules.reset();
    log_.markRules = false;
}

void FakeDns::apply(const QString &, const QStringList &servers, const QStringList &) {
    log_.step(QStringLiteral("dns.apply"));
    log_.dnsServers = servers;
    // Reached only if the step did not throw, so a failed apply adds no pending answer.
    if (answerLater) {
        answers.emplace_back();
    }
}
runtime::Task<void> FakeDns::applied() {
    // Waits for the newest apply: after two applies, that is answers[1]. The local future keeps
    // the wait independent of the vector element, which a later apply may relocate.
    if (answerLater && !answers.empty()) {
        const auto answer = answers.back().future();
        co_await answer;
    }
}
void FakeDns::restore() {
    log_.step(QStringLiteral("dns.restore"));
    log_.dnsServers.clear();
}
bool FakeDns::reassert() {
    log_.step(QStringLiteral("dns.reassert"));
    return std::exchange(log_.dnsReplaced, false);
}

runtime::Task<QCborValue> FakeTunnel::request(QString method, std::optional<QCborValue> args) {
    // The coroutine holds its own reference, so the link outlives the wait even if the tunnel does
    // not.
    auto keep = link;
    QCborValue value = co_await keep->call(std::move(method), std::move(args), std::chrono::seconds(5));
    co_return value;
}

void FakeTunnel::push(const QString &event, QCborValue value) {
    link->send(ipc::Event{event, std::move(value)});
}

void FakeTunnel::crash() {
    link->close(QStringLiteral("crash"));
    if (endProcess) {
        endProcess();
    }
}

void FakeTunnel::handle(const ipc::Message &message) {
    const auto *request = std::get_if<ipc::Request>(&message);
    if (!request) {
        return;
    }
    // Recorded before the stopped check, so tests can see requests that never get an answer.
    received.push_back(*request);
    if (stopped) {
        return;
    }
    const QCborMap args = request->args ? request->args->toMap() : QCborMap();
    if (request->method == QLatin1String(ipc::provider::kStartTunnel)) {
        const QCborMap options = args.value(QStringLiteral("options")).toMap();
        startOptions.push_back(options);
        // Starting needs answers from the service over this same link, so it runs as a coroutine
        // and lets handle return to receive them.
        runtime::spawn(start(shared_from_this(), request->id, options), QStringLiteral("fake tunnel start"));
    } else if (request->method == QLatin1String(ipc::provider::kStopTunnel)) {
        if (onStop) {
            onStop();
        }
        link->send(ipc::Reply{request->id, QCborValue(nullptr)});
        crash(); // a stopped process ends
    } else if (request->method == QLatin1String(ipc::provider::kAppMessage)) {
        // The script runs on arrival; only the reply is delayed. Without a script, or when it
        // returns nullopt, the reply is null.
        const auto reply = onAppMessage ? onAppMessage(args.value(QStringLiteral("data")).toByteArray()) : std::nullopt;
        runtime::spawn(replyLater(shared_from_this(), request->id, reply ? QCborValue(*reply) : QCborValue(nullptr),
                                  appMessageDelay),
                       QStringLiteral("fake tunnel reply"));
    } else if (request->method == QLatin1String(ipc::provider::kSleep) && !answerSleep) {
        // no answer
    } else {
        link->send(ipc::Reply{request->id, QCborValue(nullptr)});
    }
}

runtime::Task<void> FakeTunnel::replyLater(std::shared_ptr<FakeTunnel> self, qint64 id, QCborValue reply,
                                           runtime::Duration delay) {
    if (delay > runtime::Duration::zero()) {
        co_await runtime::Scheduler::instance().sleep(delay);
    }
    // The tunnel may have crashed or been stopped during the delay; its reply is then dropped.
    if (self->link->isOpen()) {
        self->link->send(ipc::Reply{id, reply});
    }
}

// Takes the tunnel by shared_ptr so that it survives each wait. If one of the requests throws, the
// start stays unanswered.
runtime::Task<void> FakeTunnel::start(std::shared_ptr<FakeTunnel> self, qint64 id, QCborMap options) {
    self->configurationSeen =
        co_await self->request(QString::fromLatin1(ipc::provider::kProviderConfiguration), std::nullopt);
    if (self->settingsAtStart) {
        const QCborValue settingsArgs(QCborMap{{QStringLiteral("settings"), *self->settingsAtStart}});
        co_await self->request(QString::fromLatin1(ipc::provider::kSetTunnelNetworkSettings), settingsArgs);
    }
    if (self->onStart) {
        self->onStart(*self, options);
    }
    // onStart may have crashed the tunnel, and a dead process answers nothing.
    if (!self->link->isOpen()) {
        co_return;
    }
    // Read after onStart, so that hook can still decide how the start ends.
    if (self->startError) {
        self->link->send(
            ipc::Reply{id, ipc::ErrorBody{self->startError->first, self->startError->second, std::nullopt}});
    } else {
        self->link->send(ipc::Reply{id, QCborValue(nullptr)});
    }
}

namespace {

class FakeProcess final : public TunnelProcess {
public:
    ~FakeProcess() override {
        if (auto tunnel = tunnel_.lock()) {
            // endProcess holds a raw pointer to this process, while the tunnel lives on in the
            // launcher's list. Clearing it keeps a later crash() from calling a destroyed object.
            tunnel->endProcess = nullptr;
        }
    }
    std::shared_ptr<FramedLink> link() const override { return link_; }
    void terminate() override {
        if (auto tunnel = tunnel_.lock(); tunnel && tunnel->stopped) {
            return; // pending until the process goes on
        }
        end();
    }
    void kill() override { end(); }
    bool hasEnded() const override { return ended_; }
    void onEnded(std::function<void()> handler) override { onEnded_ = std::move(handler); }

    void end() {
        if (ended_) {
            return;
        }
        // Set before the links close and the handler runs, so a nested end() returns at once and
        // the handler sees hasEnded() as true.
        ended_ = true;
        if (auto tunnel = tunnel_.lock()) {
            tunnel->ended = true;
            tunnel->link->close(QStringLiteral("ended"));
        }
        link_->close(QStringLiteral("process ended"));
        // Moved into a local so that it runs at most once and is not destroyed along with the
        // member while running.
        if (auto handler = std::exchange(onEnded_, nullptr)) {
            handler();
        }
    }

    std::shared_ptr<FramedLink> link_;
    std::weak_ptr<FakeTunnel> tunnel_;
    std::function<void()> onEnded_;
    bool ended_ = false;
};

QLocalSocket *socketOf(int fd) {
    auto *socket = new QLocalSocket();
    socket->setSocketDescriptor(fd);
    return socket;
}

} // namespace

std::unique_ptr<TunnelProcess> FakeLauncher::launch(const QString &interfaceName, std::uint32_t fwmark) {
    // Noted before the failure check, so failed launches count here but add no entry to tunnels.
    interfaces << interfaceName;
    fwmarks.push_back(fwmark);
    if (fail) {
        throw runtime::PlatformError(QStringLiteral("tunnel_launch_failed"), QStringLiteral("no tunnel today"));
    }
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    auto process = std::make_unique<FakeProcess>();
    process->link_ = FramedLink::adopt(socketOf(pair[0]), std::chrono::seconds(5));
    auto tunnel = std::make_shared<FakeTunnel>();
    // Only these four fields carry over. Others, such as onStop, stopped and appMessageDelay,
    // start from their defaults.
    if (!tunnels.empty()) {
        const auto &previous = *tunnels.back();
        tunnel->startError = previous.startError;
        tunnel->onStart = previous.onStart;
        tunnel->onAppMessage = previous.onAppMessage;
        tunnel->settingsAtStart = previous.settingsAtStart;
    }
    // Runs after the carry-over, so it can override it, but before the link exists: it must not
    // push or request here.
    if (configure) {
        configure(*tunnel);
    }
    tunnel->link = FramedLink::adopt(socketOf(pair[1]), std::chrono::seconds(5));
    // The tunnel owns the link and the link holds this handler; a shared_ptr in the capture would
    // keep both alive forever.
    std::weak_ptr<FakeTunnel> weak = tunnel;
    tunnel->link->onMessage([weak](const ipc::Message &message) {
        if (auto self = weak.lock()) {
            self->handle(message);
        }
    });
    tunnel->link->start();
    FakeProcess *raw = process.get();
    tunnel->endProcess = [raw] { raw->end(); };
    process->tunnel_ = tunnel;
    tunnels.push_back(tunnel);
    return process;
}

} // namespace velmor::vpn_service::testing
