#pragma once

#include "runtime/async.h"
#include "runtime/completer.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace velmor {

enum class DeviceType { desktop, phone };

// The value's name, as sent in "device_type": "desktop" or "phone".
QString deviceTypeName(DeviceType type);

// What the platform says about this machine.
struct DeviceDescription {
    QString name;
    DeviceType type = DeviceType::desktop;
    std::optional<QString> systemId; // absent when the platform has none

    // Used when the platform cannot be read: name "Device", phone, no id.
    static DeviceDescription fallback();

    bool operator==(const DeviceDescription &) const = default;
};

// This device as the backend knows it.
class DeviceIdentity {
public:
    DeviceIdentity(QString deviceUuid, std::optional<QString> previousDeviceUuid, QString deviceName,
                   DeviceType deviceType);

    const QString &deviceUuid() const { return deviceUuid_; }
    const std::optional<QString> &previousDeviceUuid() const { return previousDeviceUuid_; }
    const QString &deviceName() const { return deviceName_; }
    DeviceType deviceType() const { return deviceType_; }

    // Which of the ids the backend lists (absent or blank entries allowed) is this device, in
    // lower case. The previous id counts only until the backend has adopted the new one.
    std::optional<QString> listedIdIn(const std::vector<std::optional<QString>> &ids, bool adopted) const;

    bool operator==(const DeviceIdentity &) const = default;

private:
    QString deviceUuid_;
    std::optional<QString> previousDeviceUuid_;
    QString deviceName_;
    DeviceType deviceType_;
};

class DeviceIdentityService {
public:
    using Describer = std::function<runtime::Task<DeviceDescription>()>;

    // The identity, loaded once per process and shared by every caller. A failed load is
    // forgotten, so the next call tries again. Fails with runtime::StateError
    // "Could not save the device id." when the preference store does not keep a new id.
    static runtime::Future<DeviceIdentity> current();

    // Where the description comes from; the platform's unless replaced.
    static Describer describeDevice;

    // Placeholders of older versions, which never identify a device (exact match).
    static bool isLegacyId(const QString &id);

    // Drops the cached identity so the next current() loads afresh; a load still running
    // keeps its own callers but is no longer shared.
    static void resetForTesting();
};

// The platform's description on Linux: the DMI model name and an id derived from the
// machine id. The raw machine id never leaves the machine; see appSpecificId().
class LinuxDeviceDescriber {
public:
    struct Paths {
        QString machineIdFile = QStringLiteral("/etc/machine-id");
        QString dmiDirectory = QStringLiteral("/sys/class/dmi/id");
    };

    LinuxDeviceDescriber() = default;
    explicit LinuxDeviceDescriber(Paths paths) : paths_(std::move(paths)) {}

    // Never fails: unreadable parts give "Linux PC" and no id.
    DeviceDescription describe() const;

    // The id of this application on the machine whose machine id is `machineIdText` (32 hex
    // digits), derived as systemd derives app-specific ids: HMAC-SHA-256 keyed by the machine
    // id over our application id, first 16 bytes, marked as a version 4 UUID. None when the
    // text is not a valid machine id.
    static std::optional<QString> appSpecificId(const QString &machineIdText);

private:
    Paths paths_;
};

} // namespace velmor
