/*
 * Walks NetworkManager's D-Bus properties one call after another to reach the SSID: primary
 * connection, its type, its devices, the first device's access point, and that access point's
 * name. Later calls need object paths from earlier answers, so the order is fixed. A step that
 * shows there is no Wi-Fi ends the walk with nullopt, while a failed call or a wrongly typed value
 * throws. current() turns such a throw into nullopt and at most one log line until a lookup
 * succeeds again.
 */
#include "vpn_service/wifi_name.h"

#include "runtime/errors.h"
#include "vpn_service/dbus_reply.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <memory>
#include <stdexcept>

namespace velmor::vpn_service {

namespace {

const QString kManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kActive = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
const QString kWireless = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString kAccessPoint = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
// A D-Bus object path cannot be empty, so NetworkManager answers "/" where there is no object.
const QString kNone = QStringLiteral("/");

// What one lookup needs, held through a shared_ptr by each coroutine across its suspensions. The
// limit counts per call: a full lookup makes five, so with 2 seconds each it may take up to 10.
struct Bus {
    QDBusConnection connection;
    QString service;
    runtime::Duration limit;
};

// The strings are taken by value so that the coroutine frame owns them while it waits for the
// reply.
runtime::Task<QVariant> property(std::shared_ptr<const Bus> bus, QString path, QString interface, QString name) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        bus->service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    message << interface << name;
    runtime::Task<QDBusMessage> call = replyTo(bus->connection, message, bus->limit);
    const QDBusMessage reply = co_await std::move(call);
    // The arguments are checked too, because constFirst() below must not be called on an empty
    // list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        throw std::runtime_error(QStringLiteral("%1.%2: %3").arg(interface, name, reply.errorMessage()).toStdString());
    }
    // Get wraps its value in a D-Bus variant. Should the argument be something else, this yields
    // an invalid QVariant, which as() then refuses.
    co_return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// The value as T: plain, or still marshalled (arrays of other than bytes and strings).
template<typename T>
T as(const QVariant &value, const QString &name, const char *signature) {
    if (value.metaType() == QMetaType::fromType<T>()) {
        return value.value<T>();
    }
    if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
        const auto argument = value.value<QDBusArgument>();
        // The signature is compared before the cast because qdbus_cast does not report a mismatch;
        // it would just hand back a wrong or empty value.
        if (argument.currentSignature() == QLatin1String(signature)) {
            return qdbus_cast<T>(argument);
        }
    }
    throw std::runtime_error(QStringLiteral("%1 is not of type %2").arg(name, QLatin1String(signature)).toStdString());
}

runtime::Task<std::optional<QString>> lookUp(std::shared_ptr<const Bus> bus) {
    // Each answer is kept in a local first: GCC 12 mishandles temporaries around a co_await.
    const QVariant primaryValue = co_await property(bus, kManagerPath, kManager, QStringLiteral("PrimaryConnection"));
    const auto primary = as<QDBusObjectPath>(primaryValue, QStringLiteral("PrimaryConnection"), "o");
    if (primary.path() == kNone) {
        co_return std::nullopt;
    }
    const QVariant typeValue = co_await property(bus, primary.path(), kActive, QStringLiteral("Type"));
    // Asked before the devices: a wired device has no wireless interface, so going on would turn
    // an ordinary cable connection into a logged failure.
    if (as<QString>(typeValue, QStringLiteral("Type"), "s") != QLatin1String("802-11-wireless")) {
        co_return std::nullopt;
    }
    const QVariant devicesValue = co_await property(bus, primary.path(), kActive, QStringLiteral("Devices"));
    const auto devices = as<QList<QDBusObjectPath>>(devicesValue, QStringLiteral("Devices"), "ao");
    if (devices.isEmpty()) {
        co_return std::nullopt;
    }
    const QVariant accessPointValue =
        co_await property(bus, devices.constFirst().path(), kWireless, QStringLiteral("ActiveAccessPoint"));
    const auto accessPoint = as<QDBusObjectPath>(accessPointValue, QStringLiteral("ActiveAccessPoint"), "o");
    // A Wi-Fi device without an access point is a normal answer, not an error.
    if (accessPoint.path() == kNone) {
        co_return std::nullopt;
    }
    const QVariant ssidValue = co_await property(bus, accessPoint.path(), kAccessPoint, QStringLiteral("Ssid"));
    // SSIDs are bytes; a name that is no UTF-8 still comes through, with replacement characters.
    co_return QString::fromUtf8(as<QByteArray>(ssidValue, QStringLiteral("Ssid"), "ay"));
}

} // namespace

NetworkManagerSsid::NetworkManagerSsid(std::function<QDBusConnection()> bus, QString service,
                                       std::function<void(const QString &line)> log, runtime::Duration callLimit)
    : bus_(std::move(bus)),
      service_(std::move(service)),
      log_(std::move(log)),
      callLimit_(callLimit) {}

NetworkManagerSsid::~NetworkManagerSsid() = default;

runtime::Task<std::optional<QString>> NetworkManagerSsid::current() {
    // Taken before the first suspension, since this object may be destroyed while the lookup
    // waits. lookUp() itself works on the shared Bus and not on members.
    auto alive = liveness_.guard();
    // Shared, not copied into each call: GCC 12 destroyed a by-value struct argument of these
    // coroutines twice (a QDBusConnection reference lost per call).
    const auto bus = std::make_shared<const Bus>(Bus{bus_(), service_, callLimit_});
    std::optional<QString> ssid;
    bool failed = false;
    QString failure;
    try {
        ssid = co_await lookUp(bus);
    } catch (const std::exception &error) {
        // Only locals are touched here; the members have to wait for the check of `alive` below.
        failed = true;
        failure = QString::fromUtf8(error.what());
    }
    // Must stay ahead of each use of failureLogged_ and log_, which are gone if the object is.
    if (!alive) {
        co_return std::nullopt;
    }
    if (!failed) {
        // An answer of "no Wi-Fi" counts as success as well, so the next failure after it is
        // logged again.
        failureLogged_ = false;
        co_return ssid;
    }
    // Asked for on every network check: one line per outage, not one per call.
    if (!failureLogged_ && log_) {
        log_(QStringLiteral("no Wi-Fi name from NetworkManager: ") + failure);
    }
    failureLogged_ = true;
    co_return std::nullopt;
}

} // namespace velmor::vpn_service
