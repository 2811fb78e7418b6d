#include "wireguard_go_backend.h"

#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>

#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace velmor::tunnel {

using wireguard::EngineError;

namespace {

// One look-up's way back: it lives on the event loop, and only there is its completer touched.
struct PendingLookup : QObject {
    explicit PendingLookup(runtime::Scheduler &scheduler) : completer(scheduler) {}
    runtime::Completer<QString> completer;
};

} // namespace

WireGuardGoBackend::EndpointResolver WireGuardGoBackend::systemResolver(runtime::Scheduler &scheduler) {
    return [&scheduler](QString endpoint) -> runtime::Task<QString> {
        auto *pending = new PendingLookup(scheduler);
        auto answer = pending->completer.future();
        // Detached: a look-up given up on ends when the system's resolver does, and nothing waits
        // for it, not even the end of the process.
        auto lookup = [pending, endpoint] {
            QString address;
            std::exception_ptr failure;
            try {
                address = wireguard::resolveEndpoint(endpoint);
            } catch (...) {
                failure = std::current_exception();
            }
            auto deliver = [pending, address, failure] {
                if (failure) {
                    pending->completer.completeError(failure);
                } else {
                    pending->completer.complete(address);
                }
                pending->deleteLater();
            };
            QMetaObject::invokeMethod(pending, std::move(deliver), Qt::QueuedConnection);
        };
        try {
            std::thread(std::move(lookup)).detach();
        } catch (const std::system_error &error) {
            delete pending;
            throw EngineError(EngineError::Kind::resolution, std::string("no thread for the look-up: ") + error.what());
        }
        co_return co_await answer;
    };
}

WireGuardGoBackend::WireGuardGoBackend(wireguard::EngineOptions options, ProviderHost &host, const TunnelLog &log,
                                       runtime::Scheduler &scheduler, EndpointResolver resolver)
    : options_(std::move(options)),
      resolver_(std::move(resolver)),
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

runtime::Task<PreparedUpdate> WireGuardGoBackend::resolveEndpoints(wg::WgQuickConfig configuration) {
    const auto context = QPointer<QObject>(&context_);
    QStringList failed;
    for (auto &peer : configuration.peers) {
        if (!peer.endpoint || wireguard::isValidEndpoint(*peer.endpoint)) {
            continue;
        }
        const QString name = *peer.endpoint;
        std::optional<QString> address;
        try {
            // The resolver may be out of reach (the tunnel's own DNS while the tunnel recovers):
            // the look-up gets a limit of its own and never counts against the engine's.
            auto lookup = runtime::withTimeout(resolver_(name), wireguard::kEndpointLookupLimit, scheduler_);
            address = co_await std::move(lookup);
        } catch (const std::exception &error) {
            if (context) {
                log_.error(QStringLiteral("wireguard-go: ") + QString::fromUtf8(error.what()));
            }
        }
        if (!context) {
            co_return WireGuardBackendError{WireGuardBackendError::Kind::invalidState};
        }
        if (address) {
            peer.endpoint = *address;
            resolved_[name] = *address;
        } else if (const auto known = resolved_.find(name); known != resolved_.end()) {
            peer.endpoint = known->second;
        } else {
            failed.append(name);
        }
    }
    if (!failed.isEmpty()) {
        WireGuardBackendError error;
        error.kind = WireGuardBackendError::Kind::dnsResolution;
        error.failedEndpoints = failed;
        co_return error;
    }
    co_return configuration;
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

runtime::Task<EngineReading> WireGuardGoBackend::getRuntimeConfiguration() {
    std::function<EngineReading()> job = [this]() -> EngineReading {
        if (!engine_ || !engine_->isRunning()) {
            return {};
        }
        try {
            return {engine_->runtimeConfiguration()};
        } catch (const wireguard::UapiError &error) {
            log_.error(QStringLiteral("wireguard-go: ") + QString::fromUtf8(error.what()));
            // Its socket broke off or stayed silent while the process lives: as an update finds it.
            return {std::nullopt, error.kind() == wireguard::UapiError::Kind::transport && engine_->isRunning()};
        } catch (const std::exception &error) {
            log_.error(QStringLiteral("wireguard-go: ") + QString::fromUtf8(error.what()));
            return {};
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
    const bool restart = applied_.has_value();
    if (!restart) {
        applied_ = settingsFor(configuration);
    }
    const auto context = QPointer<QObject>(&context_);
    auto resolving = resolveEndpoints(configuration);
    auto prepared = co_await std::move(resolving);
    if (!context) {
        co_return std::nullopt;
    }
    if (const auto *failure = std::get_if<WireGuardBackendError>(&prepared)) {
        co_return WireGuardBackendError(*failure);
    }
    if (restart) {
        if (auto refused = co_await followSettings(settingsFor(configuration))) {
            co_return refused;
        }
    }
    struct Started {
        std::optional<WireGuardBackendError> error;
        int pidfd = -1;
    };
    std::function<Started()> job = [this, ready = std::get<wg::WgQuickConfig>(prepared)]() -> Started {
        const wg::WgQuickConfig &configuration = ready;
        if (engine_ && engine_->isRunning()) {
            return {WireGuardBackendError{WireGuardBackendError::Kind::invalidState}};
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

runtime::Task<PreparedUpdate> WireGuardGoBackend::prepareUpdate(wg::WgQuickConfig configuration) {
    // Another server may come with other tunnel addresses: the interface follows before the
    // engine talks to the new peer, and only for a configuration whose endpoints resolved. The
    // firewall matches the engine's mark, not the endpoint, so it needs no change.
    if (!applied_) {
        co_return WireGuardBackendError{WireGuardBackendError::Kind::invalidState}; // never started
    }
    const auto context = QPointer<QObject>(&context_);
    auto resolving = resolveEndpoints(configuration);
    auto prepared = co_await std::move(resolving);
    if (!context || std::holds_alternative<WireGuardBackendError>(prepared)) {
        co_return prepared;
    }
    if (auto refused = co_await followSettings(settingsFor(configuration))) {
        co_return WireGuardBackendError(*refused);
    }
    co_return prepared;
}

runtime::Task<std::optional<WireGuardBackendError>> WireGuardGoBackend::update(wg::WgQuickConfig configuration) {
    if (!applied_) {
        co_return WireGuardBackendError{WireGuardBackendError::Kind::invalidState}; // never started
    }
    std::function<std::optional<WireGuardBackendError>()> job =
        [this, configuration]() -> std::optional<WireGuardBackendError> {
        if (!engine_ || !engine_->isRunning()) {
            return WireGuardBackendError{WireGuardBackendError::Kind::invalidState};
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
