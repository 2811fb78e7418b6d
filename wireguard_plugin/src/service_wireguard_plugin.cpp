/*
 * Carries out the plug-in's calls by sending requests to the service through an
 * ipc::ControlClient, and passes the service's pushed events on to status and network listeners. A
 * call encodes its request, waits for the reply within a limit, then decodes it; the methods
 * differ in what a missing reply means. The state sits in Shared, which running calls keep alive,
 * while event callbacks and reconnection work hold it weakly. Adding a listener opens the
 * connection if needed; a loss or failed attempt schedules a retry with a growing delay, and a
 * reconnection reads the status again.
 */
#include "service_wireguard_plugin.h"

#include "ipc/control_contract.h"
#include "runtime/reporting.h"

#include <QCborArray>
#include <QCborMap>
#include <QDebug>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace velmor::wireguard_plugin {

using runtime::PlatformError;
using runtime::Task;

namespace {

namespace control = ipc::control;

// Stands in for the result when the reply to reconfigure or restartTunnel decodes to nothing.
const QString kNoReplyText = QString::fromLatin1(control::kNoReply);

// One request of the contract: its name and its encoded arguments.
template<typename Method>
Task<QCborValue> send(ipc::ControlClient &client, const Method &request, runtime::Duration limit) {
    // This is a plain function, not a coroutine, so the request is encoded before it returns.
    // Callers can therefore pass a temporary such as control::Status{} and await the task later;
    // as a coroutine it would keep a reference to a request that is already gone.
    return client.call(QString::fromLatin1(Method::kName), request.encode(), limit);
}

// Absent details stay nullopt instead of becoming an empty QVariant, so code that tests details()
// can tell "none given" from "given but empty".
PlatformError platformErrorOf(const ipc::ErrorBody &body) {
    std::optional<QVariant> details;
    if (body.details) {
        details = body.details->toVariant();
    }
    return PlatformError(body.code, body.message, details);
}

// The list of accepted types: onNetworkChange drops an event of any other type without telling
// anyone, so a new type must be added here before listeners can see it.
bool isNetworkChangeType(const QString &type) {
    return type == QLatin1String("transport_changed") || type == QLatin1String("lifted") ||
           type == QLatin1String("handshake_stale");
}

// An empty listener is skipped, so callers may leave out a callback. An exception from a listener
// is reported and goes no further; otherwise one failing listener would keep the event from those
// after it in the delivery loops.
template<typename Listener, typename... Args>
void callGuarded(const Listener &listener, const char *context, Args &&...args) {
    if (!listener) {
        return;
    }
    try {
        listener(std::forward<Args>(args)...);
    } catch (...) {
        runtime::reportUnhandled(std::current_exception(), QString::fromLatin1(context));
    }
}

} // namespace

// The state behind the plug-in, held by shared_ptr so that a call still waiting for its reply can
// outlive the plug-in object. It must be created through make_shared, because weak_from_this gives
// an empty pointer otherwise. No lock guards the listener lists, so they must not be touched from
// two threads at once.
struct ServiceWireguardPlugin::Shared : std::enable_shared_from_this<Shared> {
    struct StatusEntry {
        std::uint64_t id;
        StatusListener onStatus;
        StreamErrorListener onError;
        std::optional<QCborValue> previous; // the last raw event, for dropping repeats
    };

    // The parameter has the same name as the member and has been moved from by the time client is
    // built, hence this->options. This also relies on options being declared before client and
    // reconnectDelay, since members are initialised in order of declaration.
    explicit Shared(Options options)
        : options(std::move(options)),
          client(this->options.connection),
          reconnectDelay(this->options.reconnectDelay) {}

    bool anyListener() const { return !statusListeners.empty() || !networkListeners.empty(); }

    void onEvent(const ipc::Event &event);
    void onStatusEvent(const std::variant<QCborValue, ipc::ErrorBody> &outcome);
    void onNetworkChange(const std::variant<QCborValue, ipc::ErrorBody> &outcome);
    void onLoss(const PlatformError &error);
    void deliverStreamError(std::exception_ptr error);
    // Connects for the listeners unless connected or connecting. A reconnection reads the
    // status it may have missed.
    void ensureListening(bool reportFailure, bool reconnection = false);
    void scheduleReconnect();
    void listenersChanged();
    static Task<void> connectForListeners(std::weak_ptr<Shared> weak, bool reportFailure, bool reconnection);
    static Task<void> readMissedStatus(std::weak_ptr<Shared> weak);

    Options options;
    ipc::ControlClient client;
    // Declared after client, so both subscriptions are destroyed before the client they came from.
    runtime::Subscription events;
    runtime::Subscription losses;
    // Shared by both listener lists and only ever counted up, so an old subscription cannot remove
    // a listener that was added later.
    std::uint64_t nextListenerId = 0;
    std::vector<StatusEntry> statusListeners;
    std::vector<std::pair<std::uint64_t, NetworkChangeListener>> networkListeners;
    // True from the start of a connection attempt in ensureListening until connectForListeners has
    // its outcome; meanwhile further requests to connect do nothing.
    bool connecting = false;
    // The wait before the next retry. It doubles with each scheduled retry and returns to
    // options.reconnectDelay once connected or when the last listener leaves.
    runtime::Duration reconnectDelay;
    runtime::Timer reconnect;
};

void ServiceWireguardPlugin::Shared::onEvent(const ipc::Event &event) {
    if (event.event == QLatin1String(ipc::kStatusEvent)) {
        onStatusEvent(event.outcome);
    } else if (event.event == QLatin1String(ipc::kNetworkChangesEvent)) {
        onNetworkChange(event.outcome);
    }
}

// Sends one status outcome to the status listeners. An error goes to them through
// deliverStreamError and leaves each entry's previous value as it was. A value is compared per
// listener, so one that subscribed later still gets a status the others have already seen.
void ServiceWireguardPlugin::Shared::onStatusEvent(const std::variant<QCborValue, ipc::ErrorBody> &outcome) {
    if (const auto *error = std::get_if<ipc::ErrorBody>(&outcome)) {
        deliverStreamError(std::make_exception_ptr(platformErrorOf(*error)));
        return;
    }
    const QCborValue &value = std::get<QCborValue>(outcome);
    // Ids are collected first because a listener may change the list during delivery, which would
    // invalidate iterators. A listener added meanwhile is not among them and starts with the next
    // event.
    std::vector<std::uint64_t> ids;
    for (const auto &entry : statusListeners) {
        ids.push_back(entry.id);
    }
    for (const auto id : ids) {
        // A listener may unsubscribe others (or itself) while we deliver.
        const auto found = std::find_if(statusListeners.begin(), statusListeners.end(),
                                        [id](const StatusEntry &entry) { return entry.id == id; });
        if (found == statusListeners.end()) {
            continue;
        }
        // Raw values are compared, before any conversion. "connected" twice in a row is delivered
        // once, but two different unrecognised texts both arrive, each as unknown.
        if (found->previous && *found->previous == value) {
            continue;
        }
        // Stored before the callback runs, because found may dangle afterwards if the listener
        // unsubscribes. A malformed value is stored as well, so its repeat raises no second error.
        found->previous = value;
        if (value.isString()) {
            // Calls a copy: a listener that unsubscribes itself destroys the function held in the
            // list while it is still running.
            const auto onStatus = found->onStatus;
            callGuarded(onStatus, "status listener", ConnectionStatus::fromString(value.toString()));
        } else {
            const auto onError = found->onError;
            callGuarded(onError, "status error listener",
                        std::make_exception_ptr(ReplyFormatError("status event is not a text")));
        }
    }
}

void ServiceWireguardPlugin::Shared::onNetworkChange(const std::variant<QCborValue, ipc::ErrorBody> &outcome) {
    const auto *value = std::get_if<QCborValue>(&outcome);
    // Network listeners have no error callback, so an error outcome or a value that is not a map
    // ends here silently.
    if (!value || !value->isMap()) {
        return;
    }
    const QCborMap map = value->toMap();
    const QCborValue type = map.value(QStringLiteral("type"));
    if (!type.isString() || !isNetworkChangeType(type.toString())) {
        return;
    }
    const NetworkChange change{type.toString(), map.toVariantMap()};
    // The copy keeps the loop and the running callback valid when a listener changes the list. The
    // check inside the loop then skips anyone who unsubscribed since the copy was made, so nobody
    // is called after leaving.
    const auto snapshot = networkListeners;
    for (const auto &[id, listener] : snapshot) {
        const bool stillListening = std::any_of(networkListeners.begin(), networkListeners.end(),
                                                [id = id](const auto &entry) { return entry.first == id; });
        if (stillListening) {
            callGuarded(listener, "network change listener", change);
        }
    }
}

void ServiceWireguardPlugin::Shared::onLoss(const PlatformError &error) {
    // What comes after the loss continues no earlier event: the first one is always delivered.
    for (auto &entry : statusListeners) {
        entry.previous.reset();
    }
    // The error goes out before the listeners are counted, because a listener may unsubscribe on
    // hearing it. If that leaves none, no retry is scheduled.
    deliverStreamError(std::make_exception_ptr(error));
    if (anyListener()) {
        scheduleReconnect();
    }
}

// Reaches status listeners only. As in onStatusEvent, each id is looked up again before its call,
// so a listener removed by an earlier callback is passed over.
void ServiceWireguardPlugin::Shared::deliverStreamError(std::exception_ptr error) {
    std::vector<std::uint64_t> ids;
    for (const auto &entry : statusListeners) {
        ids.push_back(entry.id);
    }
    for (const auto id : ids) {
        const auto found = std::find_if(statusListeners.begin(), statusListeners.end(),
                                        [id](const StatusEntry &entry) { return entry.id == id; });
        if (found != statusListeners.end()) {
            const auto onError = found->onError;
            callGuarded(onError, "status error listener", error);
        }
    }
}

void ServiceWireguardPlugin::Shared::ensureListening(bool reportFailure, bool reconnection) {
    if (connecting) {
        return;
    }
    if (client.isConnected()) {
        // A call made the connection before this retry: what changed meanwhile is missed all
        // the same.
        reconnectDelay = options.reconnectDelay;
        if (reconnection && !statusListeners.empty()) {
            runtime::spawn(readMissedStatus(weak_from_this()), QStringLiteral("plug-in status after reconnecting"));
        }
        return;
    }
    // Set before the spawn: connectForListeners clears the flag, and setting it afterwards could
    // leave it true for good if the attempt ended at once, blocking every later one.
    connecting = true;
    runtime::spawn(connectForListeners(weak_from_this(), reportFailure, reconnection),
                   QStringLiteral("plug-in event connection"));
}

// Static and given a weak pointer, so a pending attempt does not keep Shared alive. It holds a
// strong pointer only while starting the connection and again, after a new lock, while handling
// the outcome.
Task<void> ServiceWireguardPlugin::Shared::connectForListeners(std::weak_ptr<Shared> weak, bool reportFailure,
                                                               bool reconnection) {
    std::exception_ptr failure;
    {
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        auto connected = self->client.connect();
        self.reset(); // the plug-in may go while we wait
        try {
            co_await std::move(connected);
        } catch (...) {
            // The failure is carried out of the handler so that success and failure both pass
            // through the lock below and clear connecting.
            failure = std::current_exception();
        }
    }
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    self->connecting = false;
    if (!failure) {
        self->reconnectDelay = self->options.reconnectDelay;
        // The service pushes changes only: one made while we were away (a restarted service
        // brings its tunnel back on its own) would otherwise never reach the listeners.
        if (reconnection && !self->statusListeners.empty()) {
            runtime::spawn(readMissedStatus(weak), QStringLiteral("plug-in status after reconnecting"));
        }
        co_return;
    }
    // Only an attempt started by statusStream asks for its failure to be reported. Retries pass
    // false, so a service that stays away does not send the listeners the same error after every
    // wait.
    if (reportFailure) {
        self->deliverStreamError(failure);
    }
    // The listeners may have left during the wait or on hearing the error; with none remaining,
    // the retries end here.
    if (self->anyListener()) {
        self->scheduleReconnect();
    }
}

Task<void> ServiceWireguardPlugin::Shared::readMissedStatus(std::weak_ptr<Shared> weak) {
    QCborValue reply;
    {
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        auto call = send(self->client, control::Status{}, self->options.readingTimeout);
        self.reset(); // the plug-in may go while we wait
        try {
            reply = co_await std::move(call);
        } catch (...) {
            // A connection lost again reconnects and reads again; the engine's own readings
            // cover the rest.
            co_return;
        }
    }
    auto self = weak.lock();
    // The reply takes the same path as a pushed event, so it is dropped for a listener whose last
    // event already had this value. A reply that is not a text is ignored here, whereas a pushed
    // one would raise an error.
    if (self && reply.isString()) {
        self->onStatusEvent(reply);
    }
}

// Plans one retry and doubles the delay for the one after, up to the cap. With a starting delay of
// 1 second and a cap of 10, repeated failures wait 1, 2, 4, 8, 10 and then 10 seconds each time. A
// retry already pending is kept, so several losses in a row do not lengthen the wait.
void ServiceWireguardPlugin::Shared::scheduleReconnect() {
    if (reconnect.isActive()) {
        return;
    }
    const auto delay = reconnectDelay;
    reconnectDelay = std::min(reconnectDelay * 2, options.maxReconnectDelay);
    std::weak_ptr<Shared> weak = weak_from_this();
    // Shared owns this timer, so the callback captures it weakly; a strong pointer would form a
    // cycle. Passing true for reconnection makes a successful retry read the status again.
    reconnect = runtime::Scheduler::instance().schedule(delay, [weak] {
        if (auto self = weak.lock(); self && self->anyListener()) {
            self->ensureListening(false, true);
        }
    });
}

// Called after a listener is removed. When none is left it stops the retries and resets the delay,
// so the next listener starts afresh. The connection itself stays open, since ordinary calls use
// the same client.
void ServiceWireguardPlugin::Shared::listenersChanged() {
    if (!anyListener()) {
        reconnect.cancel();
        reconnectDelay = options.reconnectDelay;
    }
}

ServiceWireguardPlugin::Options ServiceWireguardPlugin::defaultOptions() {
    Options options;
    const QString path = qEnvironmentVariable("VELMORVPN_CONTROL_SOCKET");
    if (!path.isEmpty()) {
        options.connection.socketPath = path; // the peer check still requires root
    }
    return options;
}

ServiceWireguardPlugin::ServiceWireguardPlugin(Options options)
    : shared_(std::make_shared<Shared>(std::move(options))) {
    std::weak_ptr<Shared> weak = shared_;
    // Shared stores both subscriptions itself, so a strong capture in these callbacks would keep
    // it alive for ever.
    shared_->events = shared_->client.subscribe([weak](const ipc::Event &event) {
        if (auto self = weak.lock()) {
            self->onEvent(event);
        }
    });
    shared_->losses = shared_->client.onLoss([weak](const PlatformError &error) {
        if (auto self = weak.lock()) {
            self->onLoss(error);
        }
    });
}

// Letting go of shared_ is not enough, because a running call may hold Shared for longer. The
// timer and the connection are therefore stopped explicitly.
ServiceWireguardPlugin::~ServiceWireguardPlugin() {
    shared_->reconnect.cancel();
    shared_->client.close();
}

Task<void> ServiceWireguardPlugin::nativeInit() {
    // The local copy keeps Shared, and with it the client, alive across the wait, and nothing
    // after the wait touches this. The other calls below follow the same pattern.
    auto shared = shared_;
    auto call = send(shared->client, control::NativeInit{}, shared->options.mutationTimeout);
    const QCborValue reply = co_await std::move(call);
    // A service of a protocol we do not speak cannot serve us: to the engine that is an
    // unavailable plug-in.
    const std::optional<qint64> version = control::NativeInit::Result::decode(reply);
    // An undecodable reply and a version that serves() turns down both end here; the first is told
    // apart by a null serviceVersion in the details.
    if (!version || !control::NativeInit::serves(*version)) {
        const QVariant told = version ? QVariant(*version) : QVariant();
        throw PlatformError(QString::fromLatin1(kNotImplementedCode), QString::fromLatin1(ipc::kNotImplementedMessage),
                            QVariant(QVariantMap{{QStringLiteral("reason"), QStringLiteral("protocol_mismatch")},
                                                 {QStringLiteral("serviceVersion"), told}}));
    }
}

// Compares the group's id with the groups of this process, then with those the database lists for
// the user. Someone added to the group after logging in is missing from the first list but present
// in the second, which gives joinedLater. A lookup that fails counts as absent.
ServiceGroupMembership serviceGroupMembership(const QString &group) {
    const QByteArray name = group.toLocal8Bit();
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group *found = nullptr;
    // An unknown group returns 0 with found left null, while a failed lookup returns an error
    // number, so both have to be tested.
    if (::getgrnam_r(name.constData(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return ServiceGroupMembership::absent;
    }
    const gid_t gid = found->gr_gid;
    // This session's groups.
    std::vector<gid_t> session(std::max(::getgroups(0, nullptr), 0));
    // The first call only asked for the number of groups; this one fills the list. The -1 of a
    // failure becomes 0, which leaves just the effective group added next.
    session.resize(std::max(::getgroups(int(session.size()), session.data()), 0));
    // POSIX leaves open whether getgroups includes the effective group, so it is added here; a
    // duplicate does no harm to the search.
    session.push_back(::getegid());
    if (std::find(session.begin(), session.end(), gid) != session.end()) {
        return ServiceGroupMembership::active;
    }
    // The group database, as a new login would see it.
    struct passwd user {};
    struct passwd *me = nullptr;
    std::vector<char> userBuffer(16384);
    if (::getpwuid_r(::geteuid(), &user, userBuffer.data(), userBuffer.size(), &me) != 0 || !me) {
        return ServiceGroupMembership::absent;
    }
    int count = 64;
    std::vector<gid_t> database(count);
    // When the array is too small, getgrouplist returns -1 and puts the needed number in count.
    // For a user in 70 groups the first try with 64 fails and sets count to 70, and the second try
    // fits.
    if (::getgrouplist(me->pw_name, me->pw_gid, database.data(), &count) < 0) {
        database.resize(count);
        if (::getgrouplist(me->pw_name, me->pw_gid, database.data(), &count) < 0) {
            return ServiceGroupMembership::absent;
        }
    }
    // Drops the unused slots. They hold 0, which the search would otherwise take for membership of
    // group 0.
    database.resize(count);
    return std::find(database.begin(), database.end(), gid) != database.end() ? ServiceGroupMembership::joinedLater
                                                                              : ServiceGroupMembership::absent;
}

// Changes only the error's code, keeping its message and details. An unavailable service with
// reason "refused" becomes system_extension_needs_approval, and a permission refusal with
// joinedLater becomes system_extension_reboot_required. Errors that match no case come back
// unchanged.
PlatformError setupRefusal(const PlatformError &error, ServiceGroupMembership membership) {
    const auto refusal = [&error](const char *code) {
        return PlatformError(QString::fromLatin1(code), error.message(), error.details());
    };
    if (ipc::isUnavailable(error)) {
        // Missing details or a missing reason give an empty text, which matches neither case
        // below, so the error is returned as it came.
        const QString reason =
            error.details() ? error.details()->toMap().value(QStringLiteral("reason")).toString() : QString();
        if (reason == QLatin1String("absent") || reason == QLatin1String("refused")) {
            return refusal("system_extension_needs_approval");
        }
        return error;
    }
    if (error.code() == QLatin1String(kVpnPermissionDeniedCode)) {
        switch (membership) {
        case ServiceGroupMembership::absent:
            return refusal("system_extension_not_in_applications");
        case ServiceGroupMembership::joinedLater:
            return refusal("system_extension_reboot_required");
        case ServiceGroupMembership::active:
            break; // a member refused for another reason (the peer check): not the group's fault
        }
    }
    return error;
}

Task<void> ServiceWireguardPlugin::setupTunnel(QString bundleId, QString tunnelName) {
    auto shared = shared_;
    auto call = send(shared->client, control::SetupTunnel{bundleId, tunnelName}, shared->options.setupTimeout);
    std::optional<PlatformError> failure;
    try {
        co_await std::move(call);
    } catch (const PlatformError &error) {
        failure = error;
    }
    if (failure) {
        const auto &options = shared->options;
        // The groups are looked up only for a permission refusal; for other codes setupRefusal
        // does not use this value. A groupMembership function set in the options takes the place
        // of the system lookup.
        ServiceGroupMembership membership = ServiceGroupMembership::active;
        if (failure->code() == QLatin1String(kVpnPermissionDeniedCode)) {
            membership = options.groupMembership ? options.groupMembership(options.serviceGroup)
                                                 : serviceGroupMembership(options.serviceGroup);
        }
        throw setupRefusal(*failure, membership);
    }
}

Task<void> ServiceWireguardPlugin::connect(QString cfg, std::optional<QString> location) {
    auto shared = shared_;
    auto call = send(shared->client, control::Connect{cfg, location}, shared->options.mutationTimeout);
    co_await std::move(call);
}

Task<QString> ServiceWireguardPlugin::reconfigure(QString cfg, QString location) {
    auto shared = shared_;
    auto call = send(shared->client, control::Reconfigure{cfg, location}, shared->options.mutationTimeout);
    const QCborValue reply = co_await std::move(call);
    co_return control::Reconfigure::Result::decode(reply, control::Reconfigure::kName).value_or(kNoReplyText);
}

Task<void> ServiceWireguardPlugin::disconnect() {
    auto shared = shared_;
    auto call = send(shared->client, control::Disconnect{}, shared->options.mutationTimeout);
    co_await std::move(call);
}

Task<void> ServiceWireguardPlugin::startSavedTunnel() {
    auto shared = shared_;
    auto call = send(shared->client, control::StartSavedTunnel{}, shared->options.mutationTimeout);
    co_await std::move(call);
}

Task<QString> ServiceWireguardPlugin::restartTunnel() {
    auto shared = shared_;
    auto call = send(shared->client, control::RestartTunnel{}, shared->options.mutationTimeout);
    const QCborValue reply = co_await std::move(call);
    co_return control::RestartTunnel::Result::decode(reply, control::RestartTunnel::kName).value_or(kNoReplyText);
}

Task<bool> ServiceWireguardPlugin::restorePreviousTunnel() {
    auto shared = shared_;
    auto call = send(shared->client, control::RestorePreviousTunnel{}, shared->options.mutationTimeout);
    const QCborValue reply = co_await std::move(call);
    co_return control::RestorePreviousTunnel::Result::decode(reply, control::RestorePreviousTunnel::kName)
        .value_or(false);
}

Task<ConnectionStatus> ServiceWireguardPlugin::status() {
    auto shared = shared_;
    auto call = send(shared->client, control::Status{}, shared->options.readingTimeout);
    const QCborValue reply = co_await std::move(call);
    const auto text = control::Status::Result::decode(reply, control::Status::kName);
    // A reply without a text and a text that fromString does not recognise both end as unknown, so
    // callers need not tell them apart.
    co_return text ? ConnectionStatus::fromString(*text) : ConnectionStatus(ConnectionStatus::unknown);
}

runtime::Subscription ServiceWireguardPlugin::statusStream(StatusListener onStatus, StreamErrorListener onError) {
    const auto id = shared_->nextListenerId++;
    shared_->statusListeners.push_back({id, std::move(onStatus), std::move(onError), std::nullopt});
    // The listener is already in the list, so it hears of a failure of the attempt it starts. An
    // existing connection triggers no status reading here; a caller who needs the present state
    // has to ask status().
    shared_->ensureListening(true);
    std::weak_ptr<Shared> weak = shared_;
    return runtime::Subscription([weak, id] {
        // Once Shared is gone, ending the subscription does nothing, so it may outlive the
        // plug-in.
        if (auto self = weak.lock()) {
            std::erase_if(self->statusListeners, [id](const auto &entry) { return entry.id == id; });
            self->listenersChanged();
        }
    });
}

Task<std::optional<TunnelStatistics>> ServiceWireguardPlugin::getTunnelStatistics() {
    auto shared = shared_;
    QCborValue reply;
    // Only the request is inside the try. Decoding and fromJson come after it, so their errors
    // reach the caller as they are, without the prefix added below.
    try {
        auto call = send(shared->client, control::TunnelStatistics{}, shared->options.readingTimeout);
        reply = co_await std::move(call);
    } catch (const std::exception &error) {
        // The service's own way of saying there is no session yet.
        if (QString::fromUtf8(error.what())
                .toLower()
                .contains(QString::fromLatin1(control::kNoStatisticsMessage).toLower())) {
            co_return std::nullopt;
        }
        throw TunnelStatisticsError(QStringLiteral("Reading tunnel statistics failed: ") +
                                        QString::fromUtf8(error.what()),
                                    std::current_exception());
    }
    const std::optional<QString> json = control::TunnelStatistics::Result::decode(reply);
    if (!json) {
        co_return std::nullopt; // no reply, or not a text
    }
    co_return TunnelStatistics::fromJson(json->toUtf8());
}

Task<std::optional<QString>> ServiceWireguardPlugin::savedTunnelLocation() {
    auto shared = shared_;
    auto call = send(shared->client, control::SavedTunnelLocation{}, shared->options.readingTimeout);
    const QCborValue reply = co_await std::move(call);
    co_return control::SavedTunnelLocation::Result::decode(reply, control::SavedTunnelLocation::kName);
}

Task<std::optional<bool>> ServiceWireguardPlugin::runningKillSwitch() {
    auto shared = shared_;
    auto call = send(shared->client, control::RunningKillSwitch{}, shared->options.readingTimeout);
    const QCborValue reply = co_await std::move(call);
    co_return control::RunningKillSwitch::Result::decode(reply, control::RunningKillSwitch::kName);
}

Task<std::optional<QString>> ServiceWireguardPlugin::runningPeerPublicKey() {
    auto shared = shared_;
    auto call = send(shared->client, control::RunningPeerPublicKey{}, shared->options.readingTimeout);
    const QCborValue reply = co_await std::move(call);
    co_return control::RunningPeerPublicKey::Result::decode(reply, control::RunningPeerPublicKey::kName);
}

Task<bool> ServiceWireguardPlugin::setKillSwitchPolicy(bool killSwitch, bool onDemand,
                                                       std::optional<bool> excludeLocalNetworks) {
    auto shared = shared_;
    const control::SetKillSwitchPolicy request{killSwitch, onDemand, excludeLocalNetworks};
    auto call = send(shared->client, request, shared->options.mutationTimeout);
    const QCborValue reply = co_await std::move(call);
    co_return control::SetKillSwitchPolicy::Result::decode(reply, control::SetKillSwitchPolicy::kName).value_or(false);
}

Task<KillSwitchState> ServiceWireguardPlugin::getKillSwitchState() {
    auto shared = shared_;
    auto call = send(shared->client, control::GetKillSwitchState{}, shared->options.readingTimeout);
    const QCborValue reply = co_await std::move(call);
    const auto state = control::GetKillSwitchState::Result::decode(reply, control::GetKillSwitchState::kName);
    if (!state) {
        // A missing state is an error here rather than a default, because an empty KillSwitchState
        // would look like a real answer.
        throw runtime::StateError(QStringLiteral("Kill switch state is unavailable"));
    }
    co_return KillSwitchState::fromMap(*state);
}

Task<void> ServiceWireguardPlugin::logDecision(QString line) {
    auto shared = shared_;
    auto call = send(shared->client, control::LogDecision{line}, shared->options.readingTimeout);
    co_await std::move(call);
}

Task<void> ServiceWireguardPlugin::cancelPendingSetup() {
    auto shared = shared_;
    std::exception_ptr failure;
    // The failure is held back so that the waiting set-up is abandoned whether this request
    // succeeded or not; the caller still receives it at the end.
    try {
        auto call = send(shared->client, control::CancelPendingSetup{}, shared->options.readingTimeout);
        co_await std::move(call);
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever the service made of it, nobody here waits for that set-up any more: a service
    // that never answers it must not hold the caller's queue for the set-up's whole limit.
    shared->client.abandonCalls(
        QString::fromLatin1(control::SetupTunnel::kName),
        PlatformError(QString::fromLatin1(kVpnOperationSupersededCode), QStringLiteral("VPN setup was cancelled")));
    if (failure) {
        std::rethrow_exception(failure);
    }
}

Task<bool> ServiceWireguardPlugin::isOtherVpnActive() {
    auto shared = shared_;
    QCborValue reply;
    try {
        auto call = send(shared->client, control::IsOtherVpnActive{}, shared->options.readingTimeout);
        reply = co_await std::move(call);
    } catch (const PlatformError &error) {
        // A service that does not implement the question counts as "no other VPN". Other platform
        // errors are passed on unchanged.
        if (isNotImplemented(error)) {
            co_return false;
        }
        throw;
    }
    co_return control::IsOtherVpnActive::Result::decode(reply, control::IsOtherVpnActive::kName).value_or(false);
}

Task<void> ServiceWireguardPlugin::removeTunnelConfiguration(QString bundleId, QString tunnelName) {
    auto shared = shared_;
    auto call =
        send(shared->client, control::RemoveTunnelConfiguration{bundleId, tunnelName}, shared->options.mutationTimeout);
    co_await std::move(call);
}

Task<void> ServiceWireguardPlugin::clearTunnelConfiguration(QString bundleId) {
    auto shared = shared_;
    auto call = send(shared->client, control::ClearTunnelConfiguration{bundleId}, shared->options.mutationTimeout);
    co_await std::move(call);
}

Task<std::optional<int>> ServiceWireguardPlugin::measureLatency(QString host, int timeoutMs) {
    auto shared = shared_;
    // The service spends up to timeoutMs measuring; the answer still has to come back.
    const auto limit = runtime::Duration(std::max(timeoutMs, 0)) + shared->options.readingTimeout;
    auto call = send(shared->client, control::MeasureLatency{host, timeoutMs}, limit);
    const QCborValue reply = co_await std::move(call);
    const auto measured = control::MeasureLatency::Result::decode(reply, control::MeasureLatency::kName);
    if (!measured) {
        co_return std::nullopt;
    }
    co_return static_cast<int>(*measured);
}

Task<std::optional<QString>> ServiceWireguardPlugin::getCurrentSsid() {
    auto shared = shared_;
    try {
        auto call = send(shared->client, control::GetCurrentSsid{}, shared->options.readingTimeout);
        const QCborValue reply = co_await std::move(call);
        auto ssid = control::GetCurrentSsid::Result::decode(reply, control::GetCurrentSsid::kName);
        if (ssid) {
            // Removes every double quote, so a name sent as "Home" with its quotes comes back as
            // plain Home.
            ssid->remove(QLatin1Char('"'));
        }
        co_return ssid;
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Failed to get current SSID: ") +
                                  runtime::describeException(std::current_exception());
    }
    co_return std::nullopt;
}

namespace {
// client points into the object that keepAlive owns. The parameter stays in the coroutine until it
// ends, so the pointer remains valid even if the plug-in is destroyed during the wait.
Task<void> openSettingsQuietly(std::shared_ptr<void> keepAlive, ipc::ControlClient *client,
                               control::OpenVpnSettings request, runtime::Duration limit) {
    try {
        auto call = send(*client, request, limit);
        co_await std::move(call);
    } catch (...) {
        // Nobody waits for this one; the dialog stays as it is.
    }
    (void)keepAlive;
}
} // namespace

// Returns without waiting for the service, and a failure is swallowed in openSettingsQuietly, so
// the caller learns nothing of the outcome.
void ServiceWireguardPlugin::openVpnSettings(std::optional<QString> package) {
    runtime::spawn(openSettingsQuietly(shared_, &shared_->client, control::OpenVpnSettings{std::move(package)},
                                       shared_->options.readingTimeout),
                   QStringLiteral("open VPN settings"));
}

runtime::Subscription ServiceWireguardPlugin::networkChanges(NetworkChangeListener listener) {
    const auto id = shared_->nextListenerId++;
    shared_->networkListeners.emplace_back(id, std::move(listener));
    // A failed attempt is not reported: network listeners have no error callback, and status
    // listeners did not ask for this one. Retries are still scheduled.
    shared_->ensureListening(false);
    std::weak_ptr<Shared> weak = shared_;
    return runtime::Subscription([weak, id] {
        if (auto self = weak.lock()) {
            std::erase_if(self->networkListeners, [id](const auto &entry) { return entry.first == id; });
            self->listenersChanged();
        }
    });
}

} // namespace velmor::wireguard_plugin
