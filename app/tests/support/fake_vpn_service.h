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
#include <functional>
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
        if (answersThroughTunnel) {
            co_await removeAsTheBackendDoes(timeout);
            co_return;
        }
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

    // The backend drops the device and its peer, then answers: over this device's own tunnel
    // that answer never arrives, and the removal is cancelled at its limit without a response.
    // A device already dropped is answered 404, as the backend does.
    runtime::Task<void> removeAsTheBackendDoes(std::optional<runtime::Duration> timeout) {
        RequestOptions request;
        request.method = "DELETE";
        if (deviceDropped) {
            HttpResponse response;
            response.request = request;
            response.statusCode = 404;
            response.body = QByteArrayLiteral(R"({"title": "Not Found", "code": "DEVICE_NOT_FOUND"})");
            throw HttpClientError(HttpErrorKind::badResponse, request, response, nullptr,
                                  QStringLiteral("Failed to remove device: 404"));
        }
        deviceDropped = true;
        if (answersThroughTunnel()) {
            co_await runtime::Scheduler::instance().sleep(timeout.value_or(std::chrono::hours(1)));
            throw HttpClientError(HttpErrorKind::cancel, request, std::nullopt, nullptr,
                                  QStringLiteral("Device removal timed out"));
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
    // With a value, removals go as the backend takes them (removeAsTheBackendDoes): true while
    // the answer would come back through this device's tunnel.
    std::function<bool()> answersThroughTunnel;
    bool deviceDropped = false;

    QStringList slugs;
    runtime::Duration delay{0};
    std::exception_ptr failure;
    QString endpoint = QStringLiteral("203.0.113.5:51820");
    QHash<QString, QString> peerKeys; // by slug; kFakePeerKey for the others
};

} // namespace velmor::testing
