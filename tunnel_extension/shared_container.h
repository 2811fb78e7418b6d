#pragma once

// The shared container (a root-owned directory given by --shared-dir) that the service and the
// client read: the start-error file and the shared defaults. Files there are replaced atomically
// and never through a symbolic link.

#include "tunnel_log.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace velmor::tunnel {

inline constexpr const char *kLastErrorFileName = "last-error.txt";
inline constexpr const char *kTunnelLogFileName = "tunnel-log.bin";
// The app group's shared defaults, a JSON object.
inline constexpr const char *kSharedDefaultsFileName = "shared-defaults.json";
// The tunnel process's own defaults, kept apart from the shared ones.
inline constexpr const char *kTunnelDefaultsFileName = "tunnel-defaults.json";
inline constexpr const char *kVpnIsConnectedKey = "vpn_is_connected";
inline constexpr const char *kExhaustedWithoutKillSwitchKey = "exhaustedWithoutKillSwitch";

class FileManager {
public:
    // `sharedDirectory`: the --shared-dir option, none when the process got none.
    FileManager(std::optional<QString> sharedDirectory, const TunnelLog &log)
        : sharedDirectory_(std::move(sharedDirectory)), log_(log) {}

    // The group's identity here is the container's path.
    std::optional<QString> appGroupId() const;
    // The container when it is a real directory (not a link) owned by us and writable by no one
    // else; logs why not otherwise.
    std::optional<QString> sharedFolderURL() const;

    // Removes `name` in `folder` (a link is removed, never followed); false when nothing was removed.
    static bool deleteFile(const QString &folder, const QString &name);
    // Replaces `name` in `folder` by a complete new file (mode 0644) through a rename.
    static bool writeFileAtomically(const QString &folder, const QString &name, const QByteArray &content);
    // The file's bytes (at most `limit`), none when it is missing, a link or larger.
    static std::optional<QByteArray> readFile(const QString &folder, const QString &name, qint64 limit);

private:
    std::optional<QString> sharedDirectory_;
    const TunnelLog &log_;
};

// A small defaults suite stored as a JSON object in the shared container. Each write reads the
// file afresh, changes one key and replaces the file; without a container nothing is written.
// Writes say whether they were stored.
class DefaultsStore {
public:
    DefaultsStore(const FileManager &files, QString fileName) : files_(files), fileName_(std::move(fileName)) {}

    // Absent, unreadable or not a Boolean reads as false.
    bool boolValue(const QString &key) const;
    bool setBool(const QString &key, bool value);
    // A dictionary of texts (the last network event).
    bool setObject(const QString &key, const QJsonObject &value);
    bool remove(const QString &key);
    // Absent or not an object reads as an empty one.
    QJsonObject objectValue(const QString &key) const;

private:
    std::optional<QJsonObject> load(const QString &folder) const;
    bool change(const std::function<void(QJsonObject &)> &edit);

    const FileManager &files_;
    QString fileName_;
};

// Records the failed start of one activation attempt in "last-error.txt".
class ErrorNotifier {
public:
    ErrorNotifier(std::optional<QString> activationAttemptId, const FileManager &files)
        : activationAttemptId_(std::move(activationAttemptId)), files_(files) {}

    // `errorText`: the engine's start-error kind as text.
    void notify(const QString &errorText) const;
    static void removeLastErrorFile(const FileManager &files);

    const std::optional<QString> &activationAttemptId() const { return activationAttemptId_; }

private:
    std::optional<QString> activationAttemptId_;
    const FileManager &files_;
};

} // namespace velmor::tunnel
