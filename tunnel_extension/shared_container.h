#pragma once

// The shared container (a root-owned directory given by --shared-dir) that the service and the
// client read: the start-error file and the shared defaults; and the service's private state
// directory (--state-dir, root-only, kept across restarts) that holds the tunnel's own defaults.
// Files there are replaced atomically and never through a symbolic link.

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
// The tunnel process's own defaults (the exhausted flag), kept with the profile in the private
// state directory; earlier versions kept them in the shared container.
inline constexpr const char *kTunnelDefaultsFileName = "tunnel-defaults.json";
inline constexpr const char *kVpnIsConnectedKey = "vpn_is_connected";
inline constexpr const char *kExhaustedWithoutKillSwitchKey = "exhaustedWithoutKillSwitch";

class FileManager {
public:
    // `sharedDirectory` and `stateDirectory`: the --shared-dir and --state-dir options, none when
    // the process got none.
    FileManager(std::optional<QString> sharedDirectory, std::optional<QString> stateDirectory, const TunnelLog &log)
        : sharedDirectory_(std::move(sharedDirectory)),
          stateDirectory_(std::move(stateDirectory)),
          log_(log) {}

    // The group's identity here is the container's path.
    std::optional<QString> appGroupId() const;
    // The container when it is a real directory (not a link) owned by us and writable by no one
    // else; logs why not otherwise.
    std::optional<QString> sharedFolderURL() const;
    // The state directory when it is a real directory owned by us that nobody else may enter;
    // logs why not otherwise.
    std::optional<QString> stateFolderURL() const;

    // Removes `name` in `folder` (a link is removed, never followed); false when nothing was removed.
    static bool deleteFile(const QString &folder, const QString &name);
    // Replaces `name` in `folder` by a complete new file (`mode`) through a rename.
    static bool writeFileAtomically(const QString &folder, const QString &name, const QByteArray &content,
                                    unsigned mode = 0644);
    // The file's bytes (at most `limit`), none when it is missing, a link or larger.
    static std::optional<QByteArray> readFile(const QString &folder, const QString &name, qint64 limit);

private:
    std::optional<QString> sharedDirectory_;
    std::optional<QString> stateDirectory_;
    const TunnelLog &log_;
};

// A small defaults suite stored as a JSON object, in the shared container (readable by the
// client) or in the private state directory (root-only, 0600). Each write reads the file afresh,
// changes one key and replaces the file; without its folder nothing is written. Writes say
// whether they were stored.
class DefaultsStore {
public:
    enum class Folder { shared, privateState };

    // A private suite takes over a file of that name left in the shared container.
    DefaultsStore(const FileManager &files, QString fileName, Folder folder = Folder::shared)
        : files_(files),
          fileName_(std::move(fileName)),
          folder_(folder) {}

    // Absent, unreadable or not a Boolean reads as false.
    bool boolValue(const QString &key) const;
    bool setBool(const QString &key, bool value);
    // A dictionary of texts (the last network event).
    bool setObject(const QString &key, const QJsonObject &value);
    bool remove(const QString &key);
    // Absent or not an object reads as an empty one.
    QJsonObject objectValue(const QString &key) const;

private:
    std::optional<QString> folder() const;
    // Moves a suite an earlier version left in the shared container into the private folder.
    void adoptLegacyFile(const QString &folder) const;
    std::optional<QJsonObject> load(const QString &folder) const;
    bool change(const std::function<void(QJsonObject &)> &edit);

    const FileManager &files_;
    QString fileName_;
    Folder folder_;
};

// Records the failed start of one activation attempt in "last-error.txt".
class ErrorNotifier {
public:
    ErrorNotifier(std::optional<QString> activationAttemptId, const FileManager &files)
        : activationAttemptId_(std::move(activationAttemptId)),
          files_(files) {}

    // `errorText`: the engine's start-error kind as text.
    void notify(const QString &errorText) const;
    static void removeLastErrorFile(const FileManager &files);

    const std::optional<QString> &activationAttemptId() const { return activationAttemptId_; }

private:
    std::optional<QString> activationAttemptId_;
    const FileManager &files_;
};

} // namespace velmor::tunnel
