#pragma once

#include "api/core/http_client.h"
#include "repository/models/server_location.h"
#include "runtime/scheduler.h"
#include "services/device_identity_service.h"
#include "services/vpn_service.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <vector>

namespace velmor::testing {

inline const QString kFakePeerKey = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

// The backend's VPN endpoints: the versioned server list, peer provisioning for the location
// asked for and device removal, each with its own delay and failure.
class FakeVpnService final : public VpnService {
public:
    FakeVpnService() : VpnService(nullptr) {}

    // The versioned list: answers `servers`, or throws `serversFailure`, after `serversDelay`.
    runtime::Task<QList<ServerLocation>> getVpnServers() override {
        ++calls;
        co_await runtime::Scheduler::instance().sleep(serversDelay);
        if (serversFailure)
            std::rethrow_exception(serversFailure);
        QList<ServerLocation> list = servers;
        co_return list;
    }

    // Device removals: each records its limit and moment, takes the next failure (none:
    // success) and waits removalDelay first; a delay past the limit is cut off there and the
    // removal is cancelled without a response, as the real limit does.
    struct Removal {
        QString device;
        std::optional<runtime::Duration> limit;
        std::chrono::nanoseconds at;
    };
    runtime::Task<void> removeDevice(QString deviceId, std::optional<runtime::Duration> timeout) override {
        removals.push_back({deviceId, timeout, runtime::Scheduler::instance().monotonic()});
        std::exception_ptr removalFailure;
        if (!removalFailures.empty()) {
            removalFailure = removalFailures.front();
            removalFailures.pop_front();
        }
        const runtime::Duration wait = timeout ? std::min(removalDelay, *timeout) : removalDelay;
        if (wait > runtime::Duration(0)) {
            co_await runtime::Scheduler::instance().sleep(wait);
        }
        if (timeout && removalDelay > *timeout) {
            throw HttpClientError(HttpErrorKind::cancel, RequestOptions{}, std::nullopt, nullptr,
                                  QStringLiteral("Device removal timed out"));
        }
        if (removalFailure) {
            std::rethrow_exception(removalFailure);
        }
    }

    // Provisions a fixed peer for the location asked for, after `delay` or failing with `failure`.
    runtime::Task<ProvisionResult> provisionPeer(QString privateKey, QString, DeviceIdentity, QString slug,
                                                 int) override {
        slugs << slug;
        if (delay > runtime::Duration(0)) {
            co_await runtime::Scheduler::instance().sleep(delay);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        ProvisionResult result;
        result.details.interface = ServerDetails::Interface{
            .address = QStringLiteral("10.64.0.2"),
            .privateKey = privateKey,
            .dns = QList<ServerDetails::Dns>{{QStringLiteral("velmor"), QStringLiteral("10.64.0.1")}}};
        result.details.peer = ServerDetails::Peer{.publicKey = peerKeys.value(slug, kFakePeerKey),
                                                  .allowedIPs = QStringLiteral("0.0.0.0/0"),
                                                  .endpoint = endpoint};
        co_return result;
    }

    QList<ServerLocation> servers;
    std::exception_ptr serversFailure;
    runtime::Duration serversDelay{5};
    int calls = 0;

    std::vector<Removal> removals;
    std::deque<std::exception_ptr> removalFailures;
    runtime::Duration removalDelay{0};

    QStringList slugs;
    runtime::Duration delay{0};
    std::exception_ptr failure;
    QString endpoint = QStringLiteral("203.0.113.5:51820");
    QHash<QString, QString> peerKeys; // by slug; kFakePeerKey for the others
};

} // namespace velmor::testing
