/*
 * Turns server details into the wg-quick text of a tunnel, and obtains those details from the
 * backend. Building starts with presence checks, which make the later dereferences valid, then
 * checks the format of the server values it writes and joins the lines. Provisioning sends the
 * device's keys, identity and location slug to the VPN service and, after a 401 and a renewed
 * session, sends the same request one more time. The two halves share the ServerDetails type but
 * no state, and failures travel as exceptions.
 */
#include "services/wire_guard/wireguard_config.h"

#include "api/core/http_types.h"
#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "services/vpn_error_handler.h"
#include "services/vpn_service.h"
#include "wireguard_engine/config_values.h"

#include <QStringList>

namespace velmor {

using runtime::Task;

namespace {

const QString kNotProvisioned =
    QStringLiteral(" Your VPN configuration may not be provisioned. Please contact support.");

[[noreturn]] void fail(const QString &text) {
    throw std::runtime_error(text.toStdString());
}

[[noreturn]] void invalid(const char *what) {
    throw InvalidServerValue(QStringLiteral("Server returned an invalid %1.").arg(QString::fromLatin1(what)));
}

bool isBlank(const std::optional<QString> &text) {
    return !text || text->isEmpty();
}

QStringList nonEmptyPieces(const QString &text) {
    QStringList pieces;
    for (const QString &piece : text.split(QLatin1Char(','))) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty()) {
            pieces.append(trimmed);
        }
    }
    return pieces;
}

// Keeps the entries untrimmed and in their order, skipping those without an IP; an absent list
// gives an empty result. buildTunnelConfig relies on the untrimmed text for its check.
QStringList ipsOf(const std::optional<QList<ServerDetails::Dns>> &list) {
    QStringList ips;
    if (list) {
        for (const auto &dns : *list) {
            if (!isBlank(dns.ip)) {
                ips.append(*dns.ip);
            }
        }
    }
    return ips;
}

QString joinedIps(const std::optional<QList<ServerDetails::Dns>> &list) {
    return ipsOf(list).join(QStringLiteral(", "));
}

// An empty override counts as absent, so the peer's endpoint is used. The result can itself be
// absent or empty, which checkTunnelDetails rejects before buildTunnelConfig dereferences it.
std::optional<QString> chosenEndpoint(const ServerDetails &details, const std::optional<QString> &endpoint) {
    if (!isBlank(endpoint)) {
        return endpoint;
    }
    return details.peer ? details.peer->endpoint : std::nullopt;
}

} // namespace

QString resolveWireGuardAddress(bool withIpv6Fallback, const QString &addresses) {
    QStringList pieces;
    for (const QString &piece : nonEmptyPieces(addresses)) {
        if (piece.contains(QLatin1Char('/'))) {
            pieces.append(piece);
        } else {
            pieces.append(piece + (piece.contains(QLatin1Char(':')) ? QStringLiteral("/128") : QStringLiteral("/32")));
        }
    }
    const QString joined = pieces.join(QStringLiteral(", "));
    if (!withIpv6Fallback) {
        return joined;
    }
    const QStringList again = nonEmptyPieces(joined);
    const bool hasIpv6 =
        std::any_of(again.begin(), again.end(), [](const QString &p) { return p.contains(QLatin1Char(':')); });
    if (hasIpv6) {
        return again.join(QStringLiteral(", "));
    }
    return again.join(QStringLiteral(", ")) + QStringLiteral(", ") + QString::fromLatin1(kIpv6FallbackAddress);
}

// "a:b:c" gives "c", and a name ending in a colon gives an empty slug.
QString extractLocationSlug(const QString &locationName) {
    const qsizetype colon = locationName.lastIndexOf(QLatin1Char(':'));
    return colon >= 0 ? locationName.mid(colon + 1) : locationName;
}

// The order decides which text a caller sees when several values are missing. Interface and peer
// are tested before references to them are taken; since fail() does not return, buildTunnelConfig
// can dereference what was tested here. The filtering DNS list is required even when the options
// ask for the plain resolvers.
void checkTunnelDetails(const ServerDetails &details, const std::optional<QString> &endpoint) {
    if (!details.interface) {
        fail(QStringLiteral("Interface is null"));
    }
    const auto &interface = *details.interface;
    if (isBlank(interface.address)) {
        fail(QStringLiteral("Server returned an empty interface address.") + kNotProvisioned);
    }
    if (!details.peer) {
        fail(QStringLiteral("Peer is null"));
    }
    const auto &peer = *details.peer;
    if (isBlank(chosenEndpoint(details, endpoint))) {
        fail(QStringLiteral("Server returned an empty peer endpoint.") + kNotProvisioned);
    }
    if (isBlank(interface.privateKey)) {
        fail(QStringLiteral("Server returned an empty private key.") + kNotProvisioned);
    }
    if (isBlank(peer.allowedIPs)) {
        fail(QStringLiteral("Server returned an empty allowed IP.") + kNotProvisioned);
    }
    if (!interface.dns || interface.dns->isEmpty()) {
        fail(QStringLiteral("Dns server is null or empty"));
    }
    // A list with entries can still hold only blank IPs, which ipsOf skips, leaving nothing to
    // join.
    if (joinedIps(interface.dns).isEmpty()) {
        fail(QStringLiteral("Dns server IP is null or empty"));
    }
    if (isBlank(peer.publicKey)) {
        fail(QStringLiteral("Server returned an empty peer public key.") + kNotProvisioned);
    }
}

QString buildTunnelConfig(const ServerDetails &details, const TunnelConfigOptions &options) {
    checkTunnelDetails(details, options.endpoint);
    const auto &interface = *details.interface;
    const auto &peer = *details.peer;

    // Nothing from the server reaches the text unchecked: a value with a line break or a
    // stray key would otherwise add lines of its own.
    const QString address = resolveWireGuardAddress(true, *interface.address);
    for (const QString &piece : nonEmptyPieces(address)) {
        if (!wg::isConfigInterfaceAddress(piece)) {
            invalid("interface address");
        }
    }
    if (!wg::isConfigKey(*interface.privateKey)) {
        invalid("private key");
    }
    if (!wg::isConfigKey(*peer.publicKey)) {
        invalid("peer public key");
    }
    // The preshared key is optional: absent or empty leaves its line out, while a malformed one
    // fails instead of being dropped.
    const bool withPresharedKey = !isBlank(peer.presharedKey);
    if (withPresharedKey && !wg::isConfigKey(*peer.presharedKey)) {
        invalid("preshared key");
    }
    const QString endpoint = *chosenEndpoint(details, options.endpoint);
    if (!wg::isConfigEndpoint(endpoint)) {
        invalid("peer endpoint");
    }

    // The filtering list has at least one IP here, as checkTunnelDetails ensured; the plain list
    // may be absent or empty, which the fallback below handles.
    QStringList resolvers = ipsOf(options.useVelmorDns ? interface.dns : interface.dnsStandard);
    // Each entry as the server sent it: trimming would hide a line break.
    for (const QString &ip : resolvers) {
        if (!wg::isConfigAddress(ip)) {
            invalid("DNS server address");
        }
    }
    if (!options.useVelmorDns && resolvers.isEmpty()) {
        resolvers = QString::fromLatin1(kPublicResolvers).split(QStringLiteral(", "));
    }
    const QString dns = resolvers.join(QStringLiteral(", "));

    QStringList lines{
        QStringLiteral("[Interface]"),
        QStringLiteral("PrivateKey = ") + *interface.privateKey,
        QStringLiteral("Address = ") + address,
        QStringLiteral("DNS = ") + dns,
        QStringLiteral("MTU = ") + QString::number(options.nestedTunnel ? kNestedTunnelMtu : kMtu),
        QString(),
        QStringLiteral("[Peer]"),
        QStringLiteral("PublicKey = ") + *peer.publicKey,
    };
    if (withPresharedKey) {
        lines.append(QStringLiteral("PresharedKey = ") + *peer.presharedKey);
    }
    // Routes all IPv4 and IPv6 traffic to the peer. The server's allowedIPs is tested for presence
    // only and its value is not written.
    lines.append(QStringLiteral("AllowedIPs = 0.0.0.0/0, ::/0"));
    lines.append(QStringLiteral("Endpoint = ") + endpoint);
    lines.append(QStringLiteral("PersistentKeepalive = 25"));
    return lines.join(QLatin1Char('\n')).trimmed();
}

// --- PeerProvisioner -----------------------------------------------------------------------

namespace {

// The status of an HTTP client error's answer; none for other failures or without an answer.
std::optional<int> answerStatus(const std::exception_ptr &error) {
    // Rethrowing is how the type behind an exception_ptr is read. An absent status compares
    // unequal to 401, so callers need no separate test for it.
    try {
        std::rethrow_exception(error);
    } catch (const HttpClientError &clientError) {
        if (clientError.response()) {
            return clientError.response()->statusCode;
        }
    } catch (...) {
    }
    return std::nullopt;
}

bool isClientError(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpClientError &) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

PeerProvisioner::PeerProvisioner(Dependencies dependencies) : deps_(std::move(dependencies)) {}

Task<ServerDetails> PeerProvisioner::getServerDetails(QString locationName) {
    return provision(deps_, std::move(locationName));
}

// Static and given its own copy of the dependencies, so a waiting request does not depend on the
// PeerProvisioner staying alive.
Task<ServerDetails> PeerProvisioner::provision(Dependencies deps, QString locationName) {
    const WgKeyPair keys = co_await deps.keyPair();
    const DeviceIdentity identity = co_await deps.identity();
    const QString slug = extractLocationSlug(locationName);

    std::optional<ProvisionResult> result;
    // C++ allows no co_await inside a catch handler, so the failure is stored and dealt with after
    // it.
    std::exception_ptr failure;
    try {
        result = co_await deps.vpnService->provisionPeer(keys.privateKey, keys.publicKey, identity, slug);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        if (!isClientError(failure)) {
            std::rethrow_exception(failure);
        }
        // Tested before the 401 branch, so an ended sign-in does not attempt a renewal.
        if (VpnErrorHandler::isSessionEnded(failure)) {
            throw SessionEnded();
        }
        if (answerStatus(failure) != 401) {
            std::rethrow_exception(failure);
        }
        std::optional<SessionRenewal> renewal;
        // Without a hook, or with a hook that answers nothing, the outcome is unavailable and the
        // caller gets the original failure.
        if (deps.renewSession) {
            renewal = co_await deps.renewSession();
        }
        const SessionRenewal outcome = renewal.value_or(SessionRenewal::unavailable);
        if (outcome == SessionRenewal::rejected) {
            throw SessionEnded();
        }
        if (outcome == SessionRenewal::unavailable) {
            std::rethrow_exception(failure);
        }

        // The second attempt uses the same keys, identity and slug, and it is the last: a further
        // 401 becomes SessionEnded, other failures pass on unchanged.
        std::exception_ptr secondFailure;
        try {
            result = co_await deps.vpnService->provisionPeer(keys.privateKey, keys.publicKey, identity, slug);
        } catch (...) {
            secondFailure = std::current_exception();
        }
        if (secondFailure) {
            if (isClientError(secondFailure) &&
                (VpnErrorHandler::isSessionEnded(secondFailure) || answerStatus(secondFailure) == 401)) {
                throw SessionEnded();
            }
            std::rethrow_exception(secondFailure);
        }
    }

    // Reached only with a result, since the failing paths above have thrown. Adoption is marked
    // only when the identity still carries a previous device id.
    if (identity.previousDeviceUuid() && deps.markDeviceAdopted) {
        co_await deps.markDeviceAdopted();
    }
    ServerDetails details = result->details;
    co_return details;
}

} // namespace velmor
