/*
 * Uses ownership of a bus name to let one start run and have later ones hand over to it.
 * Constructing the object touches nothing on the bus; claim() exports the object, requests the
 * name and, if another owner holds it, calls that owner's Activate. Two flags record what is held,
 * and withdraw() gives it back on the paths that do not end as First, and at destruction.
 */
#include "single_instance.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>

#include <utility>

namespace velmor::host {

namespace {
constexpr auto kInterface = "org.freedesktop.Application";
}

SingleInstance::SingleInstance(QDBusConnection bus, QString name, std::function<void()> activate)
    : bus_(std::move(bus)),
      name_(std::move(name)),
      activate_(std::move(activate)) {}

SingleInstance::~SingleInstance() {
    withdraw();
}

QString SingleInstance::objectPath(const QString &name) {
    QString path = u'/' + name;
    // Object paths allow only letters, digits and underscores between slashes:
    // "org.example.my-app" becomes "/org/example/my_app".
    path.replace(u'.', u'/').replace(u'-', u'_');
    return path;
}

// Undoes claim() in reverse: the name goes before the object, so it is not left pointing at a
// missing object. Each flag is cleared, which makes repeated calls harmless.
void SingleInstance::withdraw() {
    if (owned_) {
        if (QDBusConnectionInterface *bus = bus_.interface()) {
            bus->unregisterService(name_);
        }
        owned_ = false;
    }
    if (exported_) {
        bus_.unregisterObject(objectPath(name_));
        exported_ = false;
    }
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds answerLimit) {
    if (!bus_.isConnected() || !bus_.interface()) {
        return {Outcome::Unguarded, QStringLiteral("no session bus (%1)").arg(bus_.lastError().message())};
    }
    // The object is there before the name, so a start that finds the name can always call it.
    const QString path = objectPath(name_);
    if (!exported_) {
        exported_ = bus_.registerObject(path, this, QDBusConnection::ExportScriptableSlots);
        if (!exported_) {
            return {Outcome::Unguarded, QStringLiteral("the path %1 is taken on the session bus").arg(path)};
        }
    }
    // A second round covers an owner that ended between our request and our call.
    for (int round = 0; round < 2; ++round) {
        // Without queueing, a taken name is reported at once, and this start cannot inherit it
        // later without knowing.
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus_.interface()->registerService(
            name_, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
        if (!reply.isValid()) {
            withdraw();
            return {Outcome::Unguarded,
                    QStringLiteral("the session bus refused the name %1 (%2)").arg(name_, reply.error().message())};
        }
        if (reply.value() == QDBusConnectionInterface::ServiceRegistered) {
            owned_ = true;
            return {Outcome::First, {}};
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(name_, path, QLatin1String(kInterface), QStringLiteral("Activate"));
        call << QVariantMap{};
        // Blocks this thread without running its event loop until the owner replies or the limit
        // passes.
        const QDBusMessage answer = bus_.call(call, QDBus::Block, static_cast<int>(answerLimit.count()));
        if (answer.type() == QDBusMessage::ReplyMessage) {
            withdraw();
            return {Outcome::Activated, {}};
        }
        const QDBusError error(answer);
        // The owner left the bus after the request, so the name may be free: go round and request
        // it again. Other errors, a timeout among them, end the claim.
        if (error.type() == QDBusError::ServiceUnknown) {
            continue;
        }
        const QDBusReply<uint> pid = bus_.interface()->servicePid(name_);
        withdraw();
        // If the process number cannot be read, the message simply omits it.
        return {
            Outcome::NoAnswer,
            QStringLiteral("another VelmorVPN%1 is running but does not answer (%2)")
                .arg(pid.isValid() ? QStringLiteral(" (process %1)").arg(pid.value()) : QString(), error.message())};
    }
    // Reached only when both rounds found an owner that was gone by the time it was called.
    withdraw();
    return {Outcome::NoAnswer, QStringLiteral("the name %1 changed owners while starting").arg(name_)};
}

void SingleInstance::Activate(const QVariantMap &platformData) {
    (void)platformData;
    if (activate_) {
        activate_();
    }
}

} // namespace velmor::host
