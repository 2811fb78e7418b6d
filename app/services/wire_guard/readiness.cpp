/*
 * Finds out whether traffic leaves through the VPN and which public address the device shows. The
 * egress check sends one request to the backend and turns a failed or unexpected answer into none.
 * The address lookup starts one probe per service, and the probes settle a shared ProbeRace in
 * which the first address wins. Both build their requests with plainGet() and close the client
 * they took from the factory once an answer or an error is in.
 */
#include "services/wire_guard/readiness.h"

#include "api/core/api_client.h"
#include "api/core/qt_http_adapter.h"
#include "util/log.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QVariantMap>

namespace velmor {

using runtime::Task;

namespace {

const QString kEgressPath = QStringLiteral("/api/v1/utils/egress-check");

// Accepting every status means a redirect or a 500 comes back as a response instead of an error,
// so callers must check statusCode themselves.
RequestOptions plainGet(const QString &url) {
    RequestOptions request;
    request.method = "GET";
    request.path = url;
    request.followRedirects = false;
    request.validateStatus = [](int) { return true; };
    return request;
}

// Strictly an address: Qt also takes shortened IPv4 forms such as "127.1".
bool isAddressText(const QString &text) {
    QHostAddress address;
    if (!address.setAddress(text)) {
        return false;
    }
    return text.contains(QLatin1Char(':')) || text.count(QLatin1Char('.')) == 3;
}

// Parameters are taken by value because the coroutine still needs them after its caller has moved
// on.
Task<QString> probePublicIp(PlainHttpClientFactory clients, QString url, QString userAgent) {
    const std::shared_ptr<HttpClient> client = clients();
    try {
        RequestOptions request = plainGet(url);
        request.headers.set(QStringLiteral("User-Agent"), userAgent);
        request.responseType = ResponseType::bytes;
        const HttpResponse response =
            co_await runtime::withTimeout(client->fetch(std::move(request)), kPublicIpProbeTimeout);
        // Services may end the address with a line break, which would fail the address test if it
        // were kept.
        const QString text = QString::fromUtf8(response.body).trimmed();
        if (response.statusCode != 200 || !isAddressText(text)) {
            // Caught just below, so a wrong answer closes the client, is logged and reaches the
            // race the same way as a network failure.
            throw std::runtime_error("Invalid response");
        }
        client->close(true);
        co_return text;
    } catch (const std::exception &error) {
        client->close(true);
        log::l(QStringLiteral("_fetchPublicIp"), QStringLiteral("probe failed for ") + url,
               QString::fromUtf8(error.what()));
        throw;
    }
}

// Held through a shared_ptr by the waiter and every settleProbe(), so a slow probe can still count
// down after the race has been answered.
struct ProbeRace {
    runtime::Completer<std::optional<QString>> result;
    std::size_t remaining = 0;
};

Task<void> settleProbe(Task<QString> probe, std::shared_ptr<ProbeRace> race) {
    try {
        const QString text = co_await std::move(probe);
        if (!text.isEmpty()) {
            race->result.complete(std::optional<QString>(text));
        }
    } catch (...) {
        // A failed probe only counts as finished.
    }
    // The last probe to finish completes the race with none, even after a success. This relies on
    // the completer keeping its first value: with three probes and one answer, the text must
    // survive the final empty completion.
    if (--race->remaining == 0) {
        race->result.complete(std::optional<QString>());
    }
}

} // namespace

std::shared_ptr<HttpClient> makePlainHttpClient() {
    return HttpClient::create({}, std::make_shared<QtHttpAdapter>());
}

EgressCheckService::EgressCheckService(PlainHttpClientFactory clients, runtime::Duration timeout,
                                       QString backendBaseUrl)
    : clients_(std::move(clients)),
      timeout_(timeout),
      backendBaseUrl_(std::move(backendBaseUrl)) {}

QUrl EgressCheckService::uri() const {
    // Read on every call when no base was given, so it follows the shared client's current
    // options. The path brings its own leading slash; the base should not end in one.
    const QString base = backendBaseUrl_.isEmpty() ? ApiClient::getHttpClient()->options().baseUrl : backendBaseUrl_;
    return QUrl(base + kEgressPath);
}

Task<std::optional<EgressResult>> EgressCheckService::egress() const {
    const std::shared_ptr<HttpClient> client = clients_();
    std::optional<EgressResult> result;
    try {
        RequestOptions request = plainGet(uri().toString());
        request.headers.set(QStringLiteral("Accept"), QStringLiteral("application/json"));
        request.responseType = ResponseType::json;
        const HttpResponse response = co_await runtime::withTimeout(client->fetch(std::move(request)), timeout_);
        // A body that is not a map gives an empty map here, and so an invalid value that fails the
        // type tests below. A string such as "true" is refused too: only a real JSON boolean
        // counts.
        const QVariant egress = response.data.toMap().value(QStringLiteral("velmorvpn_egress"));
        if (response.statusCode == 200 && response.data.typeId() == QMetaType::QVariantMap &&
            egress.typeId() == QMetaType::Bool) {
            EgressResult answer{.egress = egress.toBool()};
            const QVariantMap body = response.data.toMap();
            // Order is preference: a blank "label" with "loc_name" set to "Oslo" gives "Oslo".
            for (const char *key : {"label", "loc_name"}) {
                const QVariant value = body.value(QString::fromLatin1(key));
                if (value.typeId() == QMetaType::QString && !value.toString().trimmed().isEmpty()) {
                    answer.label = value.toString().trimmed();
                    break;
                }
            }
            result = answer;
        }
    } catch (const std::exception &error) {
        log::l(QStringLiteral("EgressCheckService"),
               QStringLiteral("Egress check failed open: ") + QString::fromUtf8(error.what()));
    }
    client->close(true);
    co_return result;
}

QStringList publicIpServices() {
    const QString configured = qEnvironmentVariable("VELMORVPN_PUBLIC_IP_SERVICES");
    if (!configured.trimmed().isEmpty()) {
        QStringList services;
        static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
        // A setting of commas alone is not blank, so it yields an empty list rather than the
        // defaults, and the race then answers none at once.
        for (const QString &entry : configured.split(separators, Qt::SkipEmptyParts)) {
            if (!entry.trimmed().isEmpty()) {
                services << entry.trimmed();
            }
        }
        return services;
    }
    return {QStringLiteral("https://api.ipify.org/"), QStringLiteral("https://ifconfig.me/ip"),
            QStringLiteral("https://icanhazip.com/"), QStringLiteral("https://ipinfo.io/ip")};
}

Task<std::optional<QString>> firstSuccessfulVpnProbe(std::vector<Task<QString>> probes) {
    if (probes.empty()) {
        co_return std::nullopt;
    }
    auto race = std::make_shared<ProbeRace>();
    // Set to the full count before any probe is started; counting up inside the loop could reach
    // zero early if a probe finished immediately.
    race->remaining = probes.size();
    const auto answer = race->result.future();
    for (auto &probe : probes) {
        (void)settleProbe(std::move(probe), race);
    }
    co_return co_await answer;
}

Task<std::optional<QString>> fetchPublicIp(PlainHttpClientFactory clients, QStringList services) {
    std::vector<Task<QString>> probes;
    for (qsizetype i = 0; i < services.size(); ++i) {
        // Agents repeat in turn: with three of them, services 0 to 3 get agents 0, 1, 2 and 0.
        const QString agent =
            QString::fromLatin1(kProbeUserAgents[static_cast<std::size_t>(i) % kProbeUserAgents.size()]);
        probes.push_back(probePublicIp(clients, services[i], agent));
    }
    try {
        // This limit is longer than a single probe's, so the probes normally settle the race
        // themselves and this one is the backstop.
        co_return co_await runtime::withTimeout(firstSuccessfulVpnProbe(std::move(probes)), kPublicIpRaceTimeout);
    } catch (...) {
        // "All probes timed out", or anything else: the address stays unknown.
    }
    co_return std::nullopt;
}

} // namespace velmor
