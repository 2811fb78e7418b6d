#include "wireguard_go_backend.h"

#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>

#include <sys/syscall.h>
#include <unistd.h>

namespace velmor::tunnel {

using wireguard::EngineError;

WireGuardGoBackend::WireGuardGoBackend(wireguard::EngineOptions options, ProviderHost &host, const TunnelLog &log,
                                       runtime::Scheduler &scheduler)
    : options_(std::move(options)),
      host_(host),
      log_(log),
      scheduler_(scheduler),
      worker_(new QObject) {
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
}

WireGuardGoBackend::~WireGuardGoBackend() {
    disarmExit();
    // wireguard-go dies with the thread that started it (PR_SET_PDEATHSIG): stop it there first.
    QMetaObject::invokeMethod(
        worker_, [this] { engine_.reset(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

template<typename R>
runtime::Task<R> WireGuardGoBackend::onWorker(std::function<R()> job) {
    runtime::Completer<R> completer(scheduler_);
    auto future = completer.future();
    QPointer<QObject> context(&context_);
    auto work = [job = std::move(job), completer, context]() mutable {
        R result = job();
        if (context) {
            auto deliver = [completer, result]() mutable { completer.complete(std::move(result)); };
            QMetaObject::invokeMethod(context.data(), std::move(deliver), Qt::QueuedConnection);
        }
    };
    QMetaObject::invokeMethod(worker_, std::move(work), Qt::QueuedConnection);
    co_return co_await future;
}

PacketTunnelNetworkSettings WireGuardGoBackend::settingsFor(const wg::WgQuickConfig &configuration) {
    return tunnelNetworkSettings(configuration).value_or(fixedBlockingNetworkSettings());
}

std::optional<QString> WireGuardGoBackend::interfaceName() const {
    return options_.interfaceName;
}

std::optional<WireGuardBackendError> WireGuardGoBackend::resolve(wg::WgQuickConfig &configuration) {
    QStringList failed;
    for (auto &peer : configuration.peers) {
        if (!peer.endpoint) {
            continue;
        }
        const QString name = *peer.endpoint;
        try {
            peer.endpoint = wireguard::resolveEndpoint(name);
            resolved_[name] = *peer.endpoint;
        } catch (const EngineError &error) {
            log_.error(QStringLiteral("wireguard-go: ") + QString::fromUtf8(error.what()));
            if (const auto known = resolved_.find(name); known != resolved_.end()) {
                peer.endpoint = known->second;
            } else {
                failed.append(name);
            }
        }
    }
    if (failed.isEmpty()) {
        return std::nullopt;
    }
    WireGuardBackendError error;
    error.kind = WireGuardBackendError::Kind::dnsResolution;
    error.failedEndpoints = failed;
    return error;
}

std::optional<WireGuardBackendError> WireGuardGoBackend::engineFailure(const std::exception &error) const {
    log_.error(QStringLiteral("wireguard-go: ") + QString::fromUtf8(error.what()));
    WireGuardBackendError failure;
    failure.kind = WireGuardBackendError::Kind::startWireGuardBackend;
    failure.detail = QString::fromUtf8(error.what());
    if (const auto *engine = dynamic_cast<const EngineError *>(&error)) {
        failure.code = engine->code() != 0 ? engine->code() : -1;
    } else if (const auto *uapi = dynamic_cast<const wireguard::UapiError *>(&error)) {
        failure.code = uapi->errnoValue() != 0 ? -uapi->errnoValue() : -1;
    } else {
        failure.code = -1;
    }
    return failure;
}

runtime::Task<std::optional<QString>> WireGuardGoBackend::getRuntimeConfiguration() {
    std::function<std::optional<QString>()> job = [this]() -> std::optional<QString> {
        if (!engine_ || !engine_->isRunning()) {
            return std::nullopt;
        }
        try {
            return engine_->runtimeConfiguration();
        } catch (const std::exception &error) {
            log_.error(QStringLiteral("wireguard-go: ") + QString::fromUtf8(error.what()));
            return std::nullopt;
        }
    };
    co_return co_await onWorker(std::move(job));
}

runtime::Task<std::optional<WireGuardBackendError>>
WireGuardGoBackend::followSettings(PacketTunnelNetworkSettings settings) {
    if (settings == applied_) {
        co_return std::nullopt;
    }
    const auto context = QPointer<QObject>(&context_);
    auto applying = host_.setTunnelNetworkSettings(settings);
    const auto refused = co_await std::move(applying);
    if (!context) {
        co_return std::nullopt;
    }
    if (refused) {
        WireGuardBackendError error;
        error.kind = WireGuardBackendError::Kind::setNetworkSettings;
        error.settingsError = refused;
        co_return error;
    }
    applied_ = settings;
    co_return std::nullopt;
}

runtime::Task<std::optional<WireGuardBackendError>> WireGuardGoBackend::start(wg::WgQuickConfig configuration) {
    // The provider installs the settings of the first start itself; an engine started again by
    // a recovery may meet a configuration that changed since.
    if (!applied_) {
        applied_ = settingsFor(configuration);
    } else if (auto refused = co_await followSettings(settingsFor(configuration))) {
        co_return refused;
    }
    struct Started {
        std::optional<WireGuardBackendError> error;
        int pidfd = -1;
    };
    std::function<Started()> job = [this, configuration]() mutable -> Started {
        if (engine_ && engine_->isRunning()) {
            return {WireGuardBackendError{WireGuardBackendError::Kind::invalidState}};
        }
        if (auto failure = resolve(configuration)) {
            return {failure};
        }
        try {
            if (!engine_) {
                engine_ = std::make_unique<wireguard::WireGuardGo>(options_);
            }
            // wireguard-go sets 1420 when it starts; the tunnel's own MTU (1280 by default) wins.
            engine_->start(configuration, configuration.mtu.value_or(1280));
            // Opened here, where the child is reaped: the PID cannot belong to another process yet.
            // (The syscall itself: glibc 2.36's header lacks C linkage for C++.)
            return {std::nullopt, static_cast<int>(::syscall(SYS_pidfd_open, *engine_->pid(), 0))};
        } catch (const std::exception &error) {
            return {engineFailure(error)};
        }
    };
    ++epoch_;
    const Started started = co_await onWorker(std::move(job));
    std::optional<WireGuardBackendError> error = started.error;
    if (!error) {
        watchExit(started.pidfd);
    } else if (started.pidfd >= 0) {
        ::close(started.pidfd);
    }
    co_return error;
}

void WireGuardGoBackend::watchExit(int pidfd) {
    disarmExit();
    if (pidfd < 0) {
        // No watch to be had (the process is gone already, or pidfds are missing): look once now.
        log_.error(QStringLiteral("wireguard-go: cannot watch the engine's process"));
        runtime::spawn(reportExit(epoch_), QStringLiteral("engine exit"));
        return;
    }
    exitFd_ = pidfd;
    exitWatch_ = std::make_unique<QSocketNotifier>(pidfd, QSocketNotifier::Read);
    QObject::connect(exitWatch_.get(), &QSocketNotifier::activated, &context_, [this] { engineEnded(); });
}

void WireGuardGoBackend::disarmExit() {
    if (exitWatch_) {
        // May run inside the notifier's own signal: it goes later.
        exitWatch_->setEnabled(false);
        exitWatch_.release()->deleteLater();
    }
    if (exitFd_ >= 0) {
        ::close(exitFd_);
        exitFd_ = -1;
    }
}

void WireGuardGoBackend::engineEnded() {
    disarmExit();
    runtime::spawn(reportExit(epoch_), QStringLiteral("engine exit"));
}

runtime::Task<void> WireGuardGoBackend::reportExit(std::uint64_t epoch) {
    // The worker reaps the process and says how it ended; a stop or a start since then wins.
    std::function<std::optional<std::string>()> job = [this]() -> std::optional<std::string> {
        if (!engine_ || engine_->isRunning()) {
            return std::nullopt;
        }
        return engine_->exitDescription().value_or("ended");
    };
    std::optional<std::string> how;
    try {
        how = co_await onWorker(std::move(job));
    } catch (const std::exception &) {
        co_return; // the adapter went first: nobody to tell
    }
    if (how && epoch == epoch_) {
        reportEngineExit(QString::fromStdString(*how));
    }
}

runtime::Task<std::optional<WireGuardBackendError>> WireGuardGoBackend::stop() {
    // An end we ask for is no news.
    disarmExit();
    ++epoch_;
    std::function<std::optional<WireGuardBackendError>()> job = [this]() -> std::optional<WireGuardBackendError> {
        if (engine_) {
            engine_->stop();
        }
        return std::nullopt;
    };
    co_return co_await onWorker(std::move(job));
}

runtime::Task<std::optional<WireGuardBackendError>> WireGuardGoBackend::update(wg::WgQuickConfig configuration) {
    // Another server may come with other tunnel addresses: the interface follows before the
    // engine talks to the new peer. The firewall matches the engine's mark, not the endpoint,
    // so it needs no change.
    if (!applied_) {
        co_return WireGuardBackendError{WireGuardBackendError::Kind::invalidState}; // never started
    }
    if (auto refused = co_await followSettings(settingsFor(configuration))) {
        co_return refused;
    }
    std::function<std::optional<WireGuardBackendError>()> job =
        [this, configuration]() mutable -> std::optional<WireGuardBackendError> {
        if (!engine_ || !engine_->isRunning()) {
            return WireGuardBackendError{WireGuardBackendError::Kind::invalidState};
        }
        if (auto failure = resolve(configuration)) {
            return failure;
        }
        try {
            engine_->update(configuration);
            return std::nullopt;
        } catch (const wireguard::UapiError &error) {
            // Its socket broke off or stayed silent while the process lives: hung (or stopped).
            if (error.kind() == wireguard::UapiError::Kind::transport && engine_->isRunning()) {
                log_.error(QStringLiteral("wireguard-go: ") + QString::fromUtf8(error.what()));
                WireGuardBackendError failure{WireGuardBackendError::Kind::unresponsive};
                failure.detail = QString::fromUtf8(error.what());
                return failure;
            }
            return engineFailure(error);
        } catch (const std::exception &error) {
            return engineFailure(error);
        }
    };
    co_return co_await onWorker(std::move(job));
}

} // namespace velmor::tunnel
