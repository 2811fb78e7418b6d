/*
 * Ties the tunnel process to the VPN service over one local socket, with requests travelling in
 * both directions. Incoming bytes pass through reader_, and the parsed messages are split into
 * requests for the provider and replies to our own calls. Each outgoing call keeps a completer in
 * pending_ until a reply, its time limit or the loss of the link settles it. The provider has to
 * be set before the service's requests can be served. stopRequested_, linkLost_ and
 * finishedCalled_ keep a lost link from starting a second stop and the exit status from being
 * reported twice.
 */
#include "service_link.h"

#include "ipc/provider_protocol.h"
#include "runtime/errors.h"

#include <QCborArray>
#include <QLocalSocket>

namespace velmor::tunnel {
namespace {

using namespace std::chrono_literals;
namespace provider = ipc::provider;

constexpr runtime::Duration kProfileLimit = 10s;
// Applying addresses, routes, DNS and the firewall in one step can take a while on a busy host.
constexpr runtime::Duration kSettingsLimit = 30s;
// Nobody awaits these calls, but the limit still takes their entries out of pending_ when the
// service stays silent.
constexpr runtime::Duration kNotifyLimit = 10s;

QString text(const char *latin) {
    return QString::fromLatin1(latin);
}

runtime::Task<QCborValue> awaitFuture(runtime::Future<QCborValue> future) {
    co_return co_await future;
}

// Drops the reply's value so that a call can be spawned as a Task<void>; an exception from the
// call still passes through.
runtime::Task<void> ignoreResult(runtime::Task<QCborValue> task) {
    co_await std::move(task);
}

// The numeric code travels as decimal text: code 7 is sent as "7".
QCborMap errorMap(const ProviderError &error) {
    return QCborMap{{QStringLiteral("code"), QString::number(error.code)},
                    {QStringLiteral("message"), error.localizedDescription},
                    {QStringLiteral("domain"), error.domain}};
}

} // namespace

ServiceLink::ServiceLink(const TunnelLog &log, std::function<void(int)> finished, runtime::Scheduler &scheduler)
    : log_(log),
      finished_(std::move(finished)),
      scheduler_(scheduler) {}

// The guards are revoked first, so a provider callback that arrives later leaves the members
// alone. The signals are disconnected before abort(), which could otherwise emit disconnected and
// run lost() during destruction.
ServiceLink::~ServiceLink() {
    liveness_.revoke();
    if (socket_) {
        socket_->disconnect();
        socket_->abort();
        delete socket_.data();
    }
}

bool ServiceLink::open(int descriptor) {
    auto *socket = new QLocalSocket;
    if (!socket->setSocketDescriptor(descriptor, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete socket;
        return false;
    }
    socket_ = socket;
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this] { readAvailable(); });
    QObject::connect(socket, &QLocalSocket::disconnected, socket,
                     [this] { lost(QStringLiteral("the service closed the link")); });
    // Data may have arrived before readyRead was connected. A request found here is handled inside
    // open(), so setProvider() has to come first for it to be served.
    readAvailable();
    return true;
}

void ServiceLink::send(const ipc::Message &message) {
    if (!socket_) {
        return;
    }
    try {
        // A message that encodeFrame() finds too long is dropped alone and the link stays up.
        // flush() starts the write now instead of waiting for the event loop.
        socket_->write(ipc::encodeFrame(message));
        socket_->flush();
    } catch (const std::length_error &) {
        log_.error(QStringLiteral("A message to the service was too large and was dropped"));
    }
}

void ServiceLink::readAvailable() {
    if (!socket_) {
        return;
    }
    reader_.append(socket_->readAll());
    // Handling a message can end in finished_, whose receiver may destroy this link. The guard is
    // therefore tested before reader_ is touched again.
    const auto alive = liveness_.guard();
    // One read can bring several frames. A frame that does not parse to a message is skipped,
    // while a broken frame ends the link after the loop.
    while (auto map = reader_.next()) {
        if (const auto message = ipc::parseMessage(*map)) {
            handle(*message);
        }
        if (!alive) {
            return;
        }
    }
    if (reader_.failed()) {
        lost(QStringLiteral("a broken frame from the service: ") + ipc::describe(reader_.error()));
    }
}

void ServiceLink::handle(const ipc::Message &message) {
    if (const auto *request = std::get_if<ipc::Request>(&message)) {
        handleRequest(*request);
        return;
    }
    if (const auto *answer = std::get_if<ipc::Reply>(&message)) {
        const auto found = pending_.find(answer->id);
        // A reply can come after its call has timed out; its id is then gone and the reply is
        // ignored.
        if (found == pending_.end()) {
            return;
        }
        // The entry is removed before the completer runs, because the resumed caller may start
        // another call and change pending_.
        auto completer = found->second;
        pending_.erase(found);
        if (const auto *result = std::get_if<QCborValue>(&answer->outcome)) {
            completer.complete(*result);
        } else {
            const auto &error = std::get<ipc::ErrorBody>(answer->outcome);
            completer.completeError(std::make_exception_ptr(runtime::PlatformError(error.code, error.message)));
        }
    }
}

void ServiceLink::handleRequest(const ipc::Request &request) {
    // Absent arguments, or ones that are not a map, become an empty map, so the look-ups below
    // fall back to their defaults.
    const QCborMap args = request.args ? request.args->toMap() : QCborMap();
    const qint64 id = request.id;
    const auto alive = liveness_.guard();
    if (provider_ == nullptr) {
        replyError(id, text(ipc::kNotImplementedCode), text(ipc::kNotImplementedMessage));
        return;
    }
    if (request.method == text(provider::kStartTunnel)) {
        const QCborValue options = args.value(QStringLiteral("options"));
        provider_->startTunnel(options.isMap() ? std::optional<QCborMap>(options.toMap()) : std::nullopt,
                               [this, alive, id](std::optional<ProviderError> error) {
                                   if (!alive) {
                                       return;
                                   }
                                   if (error) {
                                       replyError(id, QString::number(error->code), error->localizedDescription,
                                                  QCborMap{{QStringLiteral("domain"), error->domain}});
                                   } else {
                                       reply(id, QCborValue(nullptr));
                                   }
                               });
    } else if (request.method == text(provider::kStopTunnel)) {
        // Set before the provider is asked: if the link breaks while the stop runs, lost() leaves
        // this stop to end the process with status 0.
        stopRequested_ = true;
        provider_->stopTunnel(static_cast<int>(args.value(QStringLiteral("reason")).toInteger()), [this, alive, id] {
            if (!alive) {
                return;
            }
            reply(id, QCborValue(nullptr));
            if (socket_) {
                // finish() may end the process, so the reply gets up to 1000 ms to leave the
                // socket.
                socket_->waitForBytesWritten(1000);
            }
            finish(0);
        });
    } else if (request.method == text(provider::kAppMessage)) {
        const QCborValue data = args.value(QStringLiteral("data"));
        if (!data.isByteArray()) {
            reply(id, QCborValue(nullptr));
            return;
        }
        provider_->handleAppMessage(data.toByteArray(), [this, alive, id](std::optional<QByteArray> answer) {
            if (alive) {
                reply(id, answer ? QCborValue(*answer) : QCborValue(nullptr));
            }
        });
    } else if (request.method == text(provider::kSleep)) {
        provider_->sleep([this, alive, id] {
            if (alive) {
                reply(id, QCborValue(nullptr));
            }
        });
    } else if (request.method == text(provider::kWake)) {
        provider_->wake();
        reply(id, QCborValue(nullptr));
    } else if (request.method == text(provider::kKillSwitchChanged)) {
        const QCborValue value = args.value(QStringLiteral("value"));
        // A wrong type is refused, since reading it as false would tell the provider of a change
        // that was not sent.
        if (!value.isBool()) {
            replyError(id, QStringLiteral("invalid_arguments"), QStringLiteral("value must be a Boolean"));
            return;
        }
        provider_->killSwitchChanged(value.toBool());
        reply(id, QCborValue(nullptr));
    } else {
        replyError(id, text(ipc::kNotImplementedCode), text(ipc::kNotImplementedMessage));
    }
}

void ServiceLink::reply(qint64 id, const QCborValue &result) {
    send(ipc::Reply{id, result});
}

void ServiceLink::replyError(qint64 id, const QString &code, const QString &message,
                             const std::optional<QCborValue> &details) {
    send(ipc::Reply{id, ipc::ErrorBody{code, message, details}});
}

// Ends in one of three ways: the reply gives its value or the service's error code, the limit
// gives "timed_out", and a lost link gives "link_closed". Ids count up from 1 and are not reused.
runtime::Task<QCborValue> ServiceLink::call(QString method, std::optional<QCborValue> args, runtime::Duration limit) {
    if (!socket_) {
        throw runtime::PlatformError(QStringLiteral("link_closed"), QStringLiteral("the service link is closed"));
    }
    const qint64 id = nextId_++;
    runtime::Completer<QCborValue> completer(scheduler_);
    // Registered before sending, so that the reply finds its entry. The copy in the map and the
    // local completer settle the same future.
    pending_.emplace(id, completer);
    send(ipc::Request{id, method, std::move(args)});
    auto bounded = runtime::withTimeout(awaitFuture(completer.future()), limit, scheduler_);
    try {
        co_return co_await std::move(bounded);
    } catch (const runtime::TimeoutError &) {
        // Without this the entry would stay in pending_ until the link is lost.
        pending_.erase(id);
        throw runtime::PlatformError(QStringLiteral("timed_out"), method + QStringLiteral(" got no answer in time"));
    }
}

// Only a value that is not a map gives none. Missing members do not: an empty map yields an empty
// provider configuration and three false flags.
std::optional<TunnelProviderProtocol> ServiceLink::parseProfile(const QCborValue &value) {
    if (!value.isMap()) {
        return std::nullopt;
    }
    const QCborMap map = value.toMap();
    const QCborValue configuration = map.value(QStringLiteral("providerConfiguration"));
    TunnelProviderProtocol protocol;
    protocol.providerConfiguration = configuration.isMap() ? configuration.toMap() : QCborMap();
    protocol.includeAllNetworks = map.value(QStringLiteral("includeAllNetworks")).toBool(false);
    protocol.excludeLocalNetworks = map.value(QStringLiteral("excludeLocalNetworks")).toBool(false);
    protocol.onDemand = map.value(QStringLiteral("onDemand")).toBool(false);
    if (const QCborValue location = map.value(QStringLiteral("location")); location.isString()) {
        protocol.location = location.toString();
    }
    return protocol;
}

// None means that the service reported no profile or sent something other than a map. A failed
// read is thrown, so callers can tell "no profile" from "not known".
runtime::Task<std::optional<TunnelProviderProtocol>> ServiceLink::protocolConfiguration() {
    QCborValue profile;
    try {
        profile = co_await call(text(provider::kProviderConfiguration), std::nullopt, kProfileLimit);
    } catch (const runtime::PlatformError &error) {
        if (error.code() == QLatin1String(provider::kProfileMissingCode)) {
            co_return std::nullopt;
        }
        // No answer, or one that says nothing about the profile: not an absence.
        log_.error(QStringLiteral("Could not read the VPN profile: ") + error.message());
        throw;
    }
    co_return parseProfile(profile);
}

runtime::Task<std::optional<ProviderError>>
ServiceLink::setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings) {
    QCborMap args;
    // Absent settings go out as an explicit null, so the key is there in both cases.
    args.insert(QString::fromLatin1("settings"), settings ? QCborValue(settings->toCbor()) : QCborValue(nullptr));
    try {
        auto applied = call(text(provider::kSetTunnelNetworkSettings), QCborValue(args), kSettingsLimit);
        co_await std::move(applied);
        co_return std::nullopt;
    } catch (const runtime::PlatformError &error) {
        // The text code becomes the domain and the number stays 0: a call without an answer comes
        // back as domain "timed_out", code 0.
        const ProviderError refusal{error.code(), 0, QString::fromUtf8(error.what())};
        co_return refusal;
    } catch (const std::exception &error) {
        const ProviderError failure{QString::fromLatin1("link"), 0, QString::fromUtf8(error.what())};
        co_return failure;
    }
}

// Returns without waiting for the service; the spawned task takes the reply or the failure.
void ServiceLink::setReasserting(bool value) {
    if (!socket_) {
        return;
    }
    auto notify = call(text(provider::kSetReasserting), QCborMap{{QStringLiteral("value"), value}}, kNotifyLimit);
    runtime::spawn(ignoreResult(std::move(notify)), QStringLiteral("setReasserting"));
}

void ServiceLink::cancelTunnelWithError(std::optional<ProviderError> error) {
    if (!socket_) {
        return;
    }
    QCborMap args;
    if (error) {
        args.insert(QStringLiteral("error"), errorMap(*error));
    }
    auto notify = call(text(provider::kCancelTunnel), args, kNotifyLimit);
    runtime::spawn(ignoreResult(std::move(notify)), QStringLiteral("cancelTunnel"));
}

// An event carries no id and gets no reply, so nothing is added to pending_. The "reason" key is
// left out when there is none.
void ServiceLink::publishState(const QString &state, const std::optional<QString> &reason) {
    QCborMap value{{QStringLiteral("state"), state}};
    if (reason) {
        value.insert(QStringLiteral("reason"), *reason);
    }
    send(ipc::Event{text(provider::kStateEvent), QCborValue(value)});
}

void ServiceLink::postNetworkChange(const QString &type, const QString &interfaceType, const QString &timestamp) {
    send(ipc::Event{text(provider::kNetworkChangeEvent),
                    QCborValue(QCborMap{{QStringLiteral("type"), type},
                                        {QStringLiteral("interface"), interfaceType},
                                        {QStringLiteral("timestamp"), timestamp}})});
}

// A broken frame and a closed socket both lead here, possibly one after the other; only the first
// is acted on.
void ServiceLink::lost(const QString &reason) {
    if (linkLost_) {
        return;
    }
    linkLost_ = true;
    log_.error(QStringLiteral("Service link lost: ") + reason);
    // pending_ is emptied before any completer runs, so a resumed caller cannot disturb the loop.
    for (auto &[id, completer] : std::exchange(pending_, {})) {
        completer.completeError(std::make_exception_ptr(runtime::PlatformError(QStringLiteral("link_closed"), reason)));
    }
    if (stopRequested_) {
        return; // the stop under way ends the process
    }
    // Without the service nobody supervises the tunnel: stop the engine, then end.
    stopRequested_ = true;
    if (provider_ == nullptr) {
        finish(1);
        return;
    }
    const auto alive = liveness_.guard();
    // The exit status 1 is held back until the provider reports that it has stopped.
    provider_->stopTunnel(0, [this, alive] {
        if (alive) {
            finish(1);
        }
    });
}

// The first status wins. The flag is set before the callback, so a nested call does nothing.
void ServiceLink::finish(int status) {
    if (!finishedCalled_) {
        finishedCalled_ = true;
        finished_(status);
    }
}

} // namespace velmor::tunnel
