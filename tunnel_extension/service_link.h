#pragma once

// The tunnel process's end of the socketpair to the VPN service: it serves the provider host
// (profile, network settings, reasserting, cancel, pushed state) and hands the service's
// requests (start, stop, provider messages, sleep, wake) to the provider.

#include "ipc/frame.h"
#include "packet_tunnel_provider.h"
#include "provider_host.h"
#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/liveness.h"

#include <QPointer>

#include <functional>
#include <map>

class QLocalSocket;

namespace velmor::tunnel {

class ServiceLink final : public ProviderHost {
public:
    // `finished` is told the exit status once the process should end: 0 after a stop, 1 when
    // the service went away.
    ServiceLink(const TunnelLog &log, std::function<void(int status)> finished,
                runtime::Scheduler &scheduler = runtime::Scheduler::instance());
    ~ServiceLink() override;
    ServiceLink(const ServiceLink &) = delete;
    ServiceLink &operator=(const ServiceLink &) = delete;

    // Adopts the inherited socket; false when it is not a usable connected socket.
    bool open(int descriptor);
    void setProvider(PacketTunnelProvider *provider) { provider_ = provider; }

    runtime::Task<std::optional<TunnelProviderProtocol>> protocolConfiguration() override;
    runtime::Task<std::optional<ProviderError>>
    setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings) override;
    void setReasserting(bool value) override;
    void cancelTunnelWithError(std::optional<ProviderError> error) override;
    void publishState(const QString &state, const std::optional<QString> &reason) override;
    void postNetworkChange(const QString &type, const QString &interfaceType, const QString &timestamp) override;

    // The profile as the service's "providerConfiguration" reply carries it.
    static std::optional<TunnelProviderProtocol> parseProfile(const QCborValue &value);

private:
    runtime::Task<QCborValue> call(QString method, std::optional<QCborValue> args, runtime::Duration limit);
    void send(const ipc::Message &message);
    void readAvailable();
    void handle(const ipc::Message &message);
    void handleRequest(const ipc::Request &request);
    void reply(qint64 id, const QCborValue &result);
    void replyError(qint64 id, const QString &code, const QString &message,
                    const std::optional<QCborValue> &details = std::nullopt);
    void lost(const QString &reason);
    void finish(int status);

    const TunnelLog &log_;
    std::function<void(int)> finished_;
    runtime::Scheduler &scheduler_;
    QPointer<QLocalSocket> socket_;
    ipc::FrameReader reader_;
    PacketTunnelProvider *provider_ = nullptr;
    qint64 nextId_ = 1;
    std::map<qint64, runtime::Completer<QCborValue>> pending_;
    bool stopRequested_ = false;
    bool linkLost_ = false;
    bool finishedCalled_ = false;
    runtime::Liveness liveness_;
};

} // namespace velmor::tunnel
