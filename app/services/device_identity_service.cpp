/*
 * Establishes the identity this device presents to the backend: a stored id, the id it replaced if
 * any, a name and a type. current() starts one load and shares its future; the load asks the
 * describer about the machine, reads the stored ids, and creates and saves a new id when the
 * stored one is blank or a placeholder. A failed description is replaced by a fallback, but a
 * failed save fails the load. On Linux the description comes from DMI files and the machine id.
 * The shared slot's generation number ties a load to the slot it was started for.
 */
#include "services/device_identity_service.h"

#include "config/stores/preference_store.h"
#include "runtime/errors.h"
#include "util/log.h"
#include "util/text_cut.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QUuid>

#include <QSet>
#include <array>
#include <cstdint>
#include <stdexcept>

namespace velmor {

namespace {

const QString kDeviceUuidKey = QStringLiteral("device_uuid");
const QString kPreviousDeviceUuidKey = QStringLiteral("previous_device_uuid");
const QString kSaveFailed = QStringLiteral("Could not save the device id.");
constexpr qsizetype kMaxNameLength = 64;

// Ours alone: the same machine gives every application a different id, and no one can work
// back from ours to the machine id.
constexpr std::array<std::uint8_t, 16> kApplicationId = {0x10, 0x9b, 0xb7, 0xbc, 0x51, 0x15, 0x48, 0x4d,
                                                         0xa1, 0x23, 0xa7, 0xe7, 0x51, 0xc0, 0x0b, 0x7d};

QString cutName(const QString &name) {
    return cutAtCodePoint(name, kMaxNameLength);
}

std::optional<QString> nonBlank(std::optional<QString> text) {
    if (text && !text->trimmed().isEmpty()) {
        return text->trimmed();
    }
    return std::nullopt;
}

QString randomUuid() {
    // Random-based (version 4) on every platform Qt supports.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// An unreadable file and a blank one give the same answer, so callers handle just one kind of
// absence.
std::optional<QString> readTrimmed(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QString text = QString::fromUtf8(file.readAll()).trimmed();
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

runtime::Task<DeviceDescription> describeThisMachine() {
    co_return LinuxDeviceDescriber().describe();
}

// A store that answers false or throws has not kept the id: both fail the load alike.
runtime::Task<void> saveOrFail(QString key, QString value) {
    bool saved = false;
    try {
        saved = co_await PreferenceStore::instance().setString(key, value);
    } catch (...) {
        saved = false;
    }
    if (!saved) {
        throw runtime::StateError(kSaveFailed);
    }
}

runtime::Task<DeviceIdentity> loadIdentity() {
    DeviceDescription description;
    std::exception_ptr describeError;
    try {
        // A copy, so replacing the describer while it runs cannot pull it from under us.
        const DeviceIdentityService::Describer describe = DeviceIdentityService::describeDevice;
        // An empty describer takes the same path as one that throws: the error is logged and the
        // fallback used.
        if (!describe) {
            throw std::logic_error("no device describer");
        }
        description = co_await describe();
    } catch (...) {
        describeError = std::current_exception();
    }
    if (describeError) {
        log::l(QStringLiteral("DeviceIdentityService"), QStringLiteral("Could not read device details"),
               runtime::describeException(describeError));
        // The fallback has no system id, so a new id made from it is random. An id already stored
        // is kept whatever the description says.
        description = DeviceDescription::fallback();
    }

    const PreferenceStore &store = PreferenceStore::instance();
    QString deviceUuid = store.getString(kDeviceUuidKey).value_or(QString()).trimmed();
    std::optional<QString> previousDeviceUuid = nonBlank(store.getString(kPreviousDeviceUuidKey));

    if (deviceUuid.isEmpty() || DeviceIdentityService::isLegacyId(deviceUuid)) {
        if (!deviceUuid.isEmpty()) {
            // The old id is saved before the new one overwrites it. If the second save fails,
            // device_uuid still holds the placeholder and the next load repeats both steps; in the
            // reverse order a failure between them would lose the old id. With "linux-device"
            // stored, that text becomes the previous id.
            co_await saveOrFail(kPreviousDeviceUuidKey, deviceUuid);
            previousDeviceUuid = deviceUuid;
        }
        // The system id is preferred because the Linux describer derives it from the machine id:
        // if the preferences are lost, the same machine gets the same id again, which a random one
        // could not offer.
        const QString systemId = description.systemId.value_or(QString()).trimmed();
        // A placeholder from the platform would only be replaced again on the next start.
        deviceUuid = systemId.isEmpty() || DeviceIdentityService::isLegacyId(systemId) ? randomUuid() : systemId;
        // Saved before the identity is returned, so callers never receive an id that the store
        // refused.
        co_await saveOrFail(kDeviceUuidKey, deviceUuid);
    }

    co_return DeviceIdentity(deviceUuid, previousDeviceUuid, cutName(description.name), description.type);
}

struct SharedLoad {
    // Set while a load runs and after it succeeds; empty before the first load and after a failure
    // or a reset.
    std::optional<runtime::Future<DeviceIdentity>> future;
    // Goes up with each load started and each reset, so an older load can tell that the slot is no
    // longer its own.
    std::uint64_t generation = 0;
};

SharedLoad &sharedLoad() {
    static SharedLoad load;
    return load;
}

// The returned task is discarded by current(), so both the result and the error reach callers
// through the completer.
runtime::Task<void> loadInto(runtime::Completer<DeviceIdentity> completer, std::uint64_t generation) {
    try {
        completer.complete(co_await loadIdentity());
    } catch (...) {
        // Forget the failed load before its callers hear of it, so a retry starts afresh.
        auto &shared = sharedLoad();
        // Suppose load 1 is running, a reset makes the generation 2 and a new load makes it 3. If
        // load 1 then fails, 1 != 3 and the newer future stays in place.
        if (shared.generation == generation) {
            shared.future.reset();
        }
        completer.completeError(std::current_exception());
    }
}

} // namespace

QString deviceTypeName(DeviceType type) {
    switch (type) {
    case DeviceType::desktop:
        return QStringLiteral("desktop");
    case DeviceType::phone:
        return QStringLiteral("phone");
    }
    return QStringLiteral("desktop");
}

DeviceDescription DeviceDescription::fallback() {
    return {QStringLiteral("Device"), DeviceType::phone, std::nullopt};
}

DeviceIdentity::DeviceIdentity(QString deviceUuid, std::optional<QString> previousDeviceUuid, QString deviceName,
                               DeviceType deviceType)
    : deviceUuid_(std::move(deviceUuid)),
      previousDeviceUuid_(std::move(previousDeviceUuid)),
      deviceName_(std::move(deviceName)),
      deviceType_(deviceType) {}

// Both sides are compared in lower case and list entries are also trimmed, so " ABC " matches the
// device id "abc" and the result is "abc".
std::optional<QString> DeviceIdentity::listedIdIn(const std::vector<std::optional<QString>> &ids, bool adopted) const {
    QSet<QString> listed;
    for (const auto &id : ids) {
        if (!id) {
            continue;
        }
        const QString normalized = id->trimmed().toLower();
        if (!normalized.isEmpty()) {
            listed.insert(normalized);
        }
    }
    const QString own = deviceUuid_.toLower();
    // The current id is tried first, so it wins when the list holds both ids.
    if (listed.contains(own)) {
        return own;
    }
    if (!adopted && previousDeviceUuid_) {
        const QString previous = previousDeviceUuid_->toLower();
        if (listed.contains(previous)) {
            return previous;
        }
    }
    return std::nullopt;
}

DeviceIdentityService::Describer DeviceIdentityService::describeDevice = describeThisMachine;

runtime::Future<DeviceIdentity> DeviceIdentityService::current() {
    auto &shared = sharedLoad();
    if (shared.future) {
        return *shared.future;
    }
    runtime::Completer<DeviceIdentity> completer;
    // Held locally: a load that fails at once has already cleared the shared slot on return.
    const auto future = completer.future();
    // Stored before the load starts, because a load that fails at once clears the slot from within
    // loadInto(). Storing it afterwards would keep the failed future for every later call.
    shared.future = future;
    (void)loadInto(completer, ++shared.generation);
    return future;
}

bool DeviceIdentityService::isLegacyId(const QString &id) {
    static const QSet<QString> legacy = {QStringLiteral("ios-device"), QStringLiteral("linux-device"),
                                         QStringLiteral("macos-device"), QStringLiteral("unknown-device"),
                                         QStringLiteral("fallback-device")};
    // The lookup respects case and spaces; loadIdentity() trims both ids before asking.
    return legacy.contains(id);
}

void DeviceIdentityService::resetForTesting() {
    auto &shared = sharedLoad();
    shared.future.reset();
    ++shared.generation;
}

DeviceDescription LinuxDeviceDescriber::describe() const {
    QStringList parts;
    // Vendor comes first, then model, joined by a space. A missing or blank file is skipped, so a
    // model alone still gives a name.
    for (const char *file : {"sys_vendor", "product_name"}) {
        if (auto part = readTrimmed(paths_.dmiDirectory + QLatin1Char('/') + QLatin1String(file))) {
            parts << *part;
        }
    }
    QString name = parts.join(QLatin1Char(' ')).trimmed();
    if (name.isEmpty()) {
        name = QStringLiteral("Linux PC");
    }
    std::optional<QString> systemId;
    if (auto machineId = readTrimmed(paths_.machineIdFile)) {
        // Text that is not a usable machine id leaves systemId empty, and loadIdentity() then
        // falls back to a random id.
        systemId = appSpecificId(*machineId);
    }
    return {name, DeviceType::desktop, systemId};
}

std::optional<QString> LinuxDeviceDescriber::appSpecificId(const QString &machineIdText) {
    const QString text = machineIdText.trimmed();
    if (text.size() != 32) {
        return std::nullopt;
    }
    // fromHex() skips characters that are not hex digits, so without this check a malformed text
    // would yield a shorter key instead of being refused.
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return std::nullopt;
        }
    }
    // The key is the 16 decoded bytes, not the 32 characters, so upper and lower case digits give
    // the same id.
    const QByteArray machineId = QByteArray::fromHex(text.toLatin1());
    // An all-zero id is what an unprovisioned image carries; it is shared by every copy.
    if (machineId.count('\0') == machineId.size()) {
        return std::nullopt;
    }
    const QByteArray applicationId(reinterpret_cast<const char *>(kApplicationId.data()),
                                   static_cast<qsizetype>(kApplicationId.size()));
    // The message comes first and the key second. Both are byte arrays, so swapping them would
    // still compile but would change the id of every machine. The 32-byte digest is cut to the 16
    // bytes a UUID holds.
    QByteArray id = QMessageAuthenticationCode::hash(applicationId, machineId, QCryptographicHash::Sha256).left(16);
    // The high four bits become the version, 4, and the low four stay: 0xAB gives 0x0B, then 0x4B.
    id[6] = static_cast<char>((static_cast<std::uint8_t>(id[6]) & 0x0F) | 0x40);
    // The top two bits become the variant, binary 10, and the other six stay: 0xE7 gives 0x27,
    // then 0xA7.
    id[8] = static_cast<char>((static_cast<std::uint8_t>(id[8]) & 0x3F) | 0x80);
    return QUuid::fromRfc4122(id).toString(QUuid::WithoutBraces);
}

} // namespace velmor
