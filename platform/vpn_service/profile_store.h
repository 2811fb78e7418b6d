#pragma once

#include <QByteArray>
#include <QCborMap>
#include <QString>

#include <optional>

namespace velmor::vpn_service {

// The VPN profile: what the client saved through setupTunnel, setKillSwitchPolicy and connect.
struct Profile {
    QString name;
    QString bundleId;
    QCborMap providerConfiguration;  // "WgQuickConfig": the wg-quick text
    bool includeAllNetworks = false; // the kill switch
    bool excludeLocalNetworks = false;
    bool onDemand = false;
    std::optional<QString> location;
    // The configuration and location before the last reconfigure, for restorePreviousTunnel.
    std::optional<QString> previousConfiguration;
    std::optional<QString> previousLocation;

    std::optional<QString> wgQuickConfig() const;

    QCborMap toCbor() const;
    static Profile fromCbor(const QCborMap &map);
    bool operator==(const Profile &other) const = default;
};

// Atomic file writes that never follow a link: a temporary file created exclusively next to the
// target (mode `mode`), synced, then renamed over it. Throws PlatformError.
void writeFileAtomically(const QString &path, const QByteArray &content, unsigned mode);
// nullopt when the file does not exist; throws PlatformError when it is a link or unreadable.
std::optional<QByteArray> readFileNoFollow(const QString &path, qint64 limit);
// Creates `dir` (and refuses a link in its place) with `mode`, owned by us.
void ensurePrivateDirectory(const QString &dir, unsigned mode);

// One profile in a root-only file (0600) of the state directory.
class ProfileStore {
public:
    explicit ProfileStore(QString stateDir);

    std::optional<Profile> load() const;
    void save(const Profile &profile);
    void remove();
    QString path() const;

private:
    QString dir_;
};

} // namespace velmor::vpn_service
