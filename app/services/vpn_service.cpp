/*
 * Talks to the VPN backend over a shared HTTP client: it provisions a WireGuard peer, fetches the
 * server list, and lists or removes the account's devices. Each call takes its client from
 * requireClient, sends a request, checks the answer, and on failure logs the error and rethrows it
 * to the caller. Provisioning goes further: it sorts the answer's status and "error" text into
 * distinct exceptions, retries once when the backend is busy, and passes failures to a reporter.
 * VpnErrorHandler decides which of those are policy refusals or network trouble. The server list
 * is turned into ServerLocation entries, with coordinates from a fixed table. One process-wide
 * flag limits how often network trouble is reported.
 */
#include "services/vpn_service.h"

#include "analytics/crashlytics.h"
#include "api/core/api.h"
#include "api/core/api_client.h"
#include "api/core/http_client.h"
#include "api/core/interceptors.h"
#include "api/vpn_api.h"
#include "repository/models/server_location.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "services/device_identity_service.h"
#include "services/vpn_error_handler.h"
#include "util/json_errors.h"
#include "util/log.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QUrl>

#include <algorithm>
#include <atomic>

namespace velmor {

using runtime::Task;

namespace {

const QString kTag = QStringLiteral("VpnService");
const QString kProvisionPath = QStringLiteral("/api/v1/vpn/provision-peer");
// Serves three calls: GET lists the devices, DELETE removes them all, and DELETE with an id
// appended removes one.
const QString kDevicesPath = QStringLiteral("/api/v1/vpn/devices");

// Set by the first transient network failure that is reported, and shared by all instances. While
// it is set, further transient failures are logged but not sent to the reporter.
std::atomic<bool> transientReported{false};

void breadcrumb(const QString &category, runtime::BreadcrumbLevel level, const QString &message,
                QVariantMap data = {}) {
    runtime::reporter().addBreadcrumb({category, level, message, std::move(data)});
}

QString describe(const std::exception_ptr &error) {
    return runtime::describeException(error);
}

// Reads the same monotonic clock that gave the start, so a change of the wall clock does not
// distort the result. The cast drops fractions: 1,999,999 ns gives 1.
qint64 elapsedMsSince(std::chrono::nanoseconds start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Scheduler::instance().monotonic() - start)
        .count();
}

// Attaches the request and the response to the exception. reportProvisionFailure reads the status,
// the headers and the retry count from them, so an error thrown without them loses those details.
HttpClientError badResponse(const HttpResponse &response, const QString &message) {
    return HttpClientError(HttpErrorKind::badResponse, response.request, response, nullptr, message);
}

// A status of 0 or below means there is no usable one, and the text then says "null" instead of a
// number.
QString statusText(const HttpResponse &response) {
    return response.statusCode > 0 ? QString::number(response.statusCode) : QStringLiteral("null");
}

// "retry-after" as whole seconds, 1 when missing or not a number, within 1..5.
runtime::Duration busyWait(const HttpResponse &response) {
    // Stays at 1 when the header cannot be parsed, for example when it holds an HTTP date instead
    // of seconds.
    qint64 seconds = 1;
    if (const auto header = response.headers.value(QStringLiteral("retry-after"))) {
        bool ok = false;
        const qint64 value = header->trimmed().toLongLong(&ok);
        if (ok) {
            seconds = value;
        }
    }
    // The clamp also covers parsed values: "3" waits 3 s, "120" waits 5 s, and "0" or "-4" waits 1
    // s.
    return std::chrono::seconds(std::clamp<qint64>(seconds, 1, 5));
}

// A text as a JSON string, with every escape in place.
QByteArray jsonString(const QString &text) {
    // The text is wrapped in an array so that QJsonDocument does the escaping, then the two
    // brackets are cut off. For abc the compact form is ["abc"], 7 bytes, and mid(1, 5) leaves
    // "abc" with its quotes.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// A JSON object of texts with its keys in the given order (QJsonObject sorts them).
QByteArray orderedJsonObject(const QList<QPair<QString, QString>> &fields) {
    QByteArray text = "{";
    for (const auto &[key, value] : fields) {
        // The opening brace is one byte, so a longer text means a field has already been written
        // and a comma is due.
        if (text.size() > 1) {
            text += ',';
        }
        text += jsonString(key) + ':' + jsonString(value);
    }
    return text + '}';
}

// Builds a request without a body for the device calls. As every status is accepted, each caller
// has to check statusCode before it uses the answer.
RequestOptions plainRequest(QByteArray method, QString path) {
    RequestOptions request;
    request.method = std::move(method);
    request.path = std::move(path);
    // These calls read the status themselves.
    request.validateStatus = [](int) { return true; };
    return request;
}

// A JSON object body, an empty one for an empty answer; anything else fails.
QVariantMap objectOrEmpty(const HttpResponse &response, const QString &what) {
    if (response.data.typeId() == QMetaType::QVariantMap) {
        return response.data.toMap();
    }
    // Reached only when the data is not a map. No data, a JSON null or a body of mere whitespace
    // counts as an empty object, while a list, a number or a text falls through to the throw.
    if (!response.data.isValid() || response.data.isNull() || response.body.trimmed().isEmpty()) {
        return {};
    }
    throw JsonTypeError(what + QStringLiteral(": expected a JSON object"));
}

// Gives none for a missing key or a JSON null, so callers can choose their own default. A value of
// any other wrong type throws: the text "3" is refused, not converted.
std::optional<qint64> integerAt(const QVariantMap &map, const QString &key, const QString &what) {
    const QVariant value = map.value(key);
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double: {
        // A JSON number may arrive as a double. It passes only if the round trip through qint64
        // leaves it unchanged: 15.0 gives 15, while 15.5 leaves the switch and throws.
        const double number = value.toDouble();
        if (number == static_cast<double>(static_cast<qint64>(number))) {
            return static_cast<qint64>(number);
        }
        break;
    }
    default:
        break;
    }
    throw JsonTypeError(QStringLiteral("%1: \"%2\" must be an integer").arg(what, key));
}

// Latitude and longitude in degrees, in that order, by region code. The table is built once, on
// the first call, and not changed afterwards, so the returned reference stays valid. A region
// without an entry simply has no coordinates.
const QHash<QString, std::pair<double, double>> &coordinateTable() {
    static const QHash<QString, std::pair<double, double>> table{
        {QStringLiteral("au-sydney"), {-33.87, 151.21}},     {QStringLiteral("ae-dubai"), {25.2, 55.27}},
        {QStringLiteral("at-vienna"), {48.21, 16.37}},       {QStringLiteral("be-brussels"), {50.85, 4.35}},
        {QStringLiteral("bg-sofia"), {42.7, 23.32}},         {QStringLiteral("br-saopaulo"), {-23.55, -46.63}},
        {QStringLiteral("ca-toronto"), {43.65, -79.38}},     {QStringLiteral("ca-montreal"), {45.5, -73.57}},
        {QStringLiteral("ch-zurich"), {47.38, 8.54}},        {QStringLiteral("cz-prague"), {50.08, 14.44}},
        {QStringLiteral("de-frankfurt"), {50.11, 8.68}},     {QStringLiteral("dk-copenhagen"), {55.68, 12.57}},
        {QStringLiteral("es-madrid"), {40.42, -3.7}},        {QStringLiteral("fi-helsinki"), {60.17, 24.94}},
        {QStringLiteral("fr-paris"), {48.86, 2.35}},         {QStringLiteral("hk-hongkong"), {22.32, 114.17}},
        {QStringLiteral("hu-budapest"), {47.5, 19.04}},      {QStringLiteral("ie-dublin"), {53.35, -6.26}},
        {QStringLiteral("in-mumbai"), {19.08, 72.88}},       {QStringLiteral("is-reykjavik"), {64.15, -21.94}},
        {QStringLiteral("it-milan"), {45.46, 9.19}},         {QStringLiteral("jp-tokyo"), {35.68, 139.69}},
        {QStringLiteral("kr-seoul"), {37.57, 126.98}},       {QStringLiteral("my-kualalumpur"), {3.14, 101.69}},
        {QStringLiteral("nl-amsterdam"), {52.37, 4.9}},      {QStringLiteral("no-oslo"), {59.91, 10.75}},
        {QStringLiteral("nz-auckland"), {-36.85, 174.76}},   {QStringLiteral("pl-warsaw"), {52.23, 21.01}},
        {QStringLiteral("ro-bucharest"), {44.43, 26.1}},     {QStringLiteral("rs-belgrade"), {44.79, 20.45}},
        {QStringLiteral("se-stockholm"), {59.33, 18.07}},    {QStringLiteral("sg-singapore"), {1.35, 103.82}},
        {QStringLiteral("sk-bratislava"), {48.15, 17.11}},   {QStringLiteral("tr-istanbul"), {41.01, 28.98}},
        {QStringLiteral("uk-london"), {51.51, -0.13}},       {QStringLiteral("us-newyork"), {40.71, -74.01}},
        {QStringLiteral("us-losangeles"), {34.05, -118.24}}, {QStringLiteral("us-chicago"), {41.88, -87.63}},
        {QStringLiteral("us-miami"), {25.76, -80.19}},       {QStringLiteral("us-dallas"), {32.78, -96.8}},
        {QStringLiteral("us-seattle"), {47.61, -122.33}},    {QStringLiteral("us-west"), {37.77, -122.42}},
        {QStringLiteral("us-east"), {39.1, -77.03}},         {QStringLiteral("za-johannesburg"), {-26.2, 28.05}},
    };
    return table;
}

// Uses the fewest digits that still read back as the same double, so 151.21 becomes "151.21" with
// no rounding tail. The decimal separator is a point in every locale.
QString shortestText(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Fills a list entry from a server whose fields may nearly all be missing. Id 7 in region
// "de-frankfurt", country "Germany" and city "Frankfurt" gives the name "7:de-frankfurt" and the
// label "Germany - Frankfurt". With nothing set, the name is "0:unknown" and the label "Unknown".
ServerLocation locationOf(const api::VpnServer &server) {
    ServerLocation location;
    const auto &region = server.region;
    const std::optional<QString> regionCode = region ? region->code : std::nullopt;
    location.locName =
        QString::number(server.id.value_or(0)) + QLatin1Char(':') + regionCode.value_or(QStringLiteral("unknown"));
    const QString country = region && region->country ? *region->country : QStringLiteral("Unknown");
    QString label = country;
    if (server.city && !server.city->isEmpty()) {
        label += QStringLiteral(" - ") + *server.city;
    }
    location.locLabel = label;
    // Keeps what stands before the first colon, so "host:51820" gives "host". An endpoint without
    // a colon is kept whole.
    location.hostName = server.endpoint ? server.endpoint->section(QLatin1Char(':'), 0, 0) : QString();
    // Without a country code both the code and the icon keep their defaults. Otherwise they are
    // the same lower-case text, so "DE" gives "de" for both.
    if (region && region->countryCode && !region->countryCode->isEmpty()) {
        location.countryCode = region->countryCode->toLower();
        location.icon = location.countryCode;
    }
    location.regionCode = regionCode;
    location.country = country;
    location.loadPercentage = server.loadPercentage;
    location.protocol = QStringLiteral("wireguard");
    // An unlisted region leaves both texts empty, which keeps it distinct from a real position at
    // 0, 0.
    const auto coordinates = regionCode ? VpnService::coordinatesOf(*regionCode) : std::nullopt;
    location.locLat = coordinates ? shortestText(coordinates->first) : QString();
    location.locLng = coordinates ? shortestText(coordinates->second) : QString();
    return location;
}

// The reporter used when the constructor is given none. The fingerprint is added only if the
// report has one, as a list with that single entry.
void reportToCrashService(std::exception_ptr error, const ProvisionFailureReport &report) {
    QVariantMap extra{{QStringLiteral("provision_peer"), report.diagnostics}};
    if (report.fingerprint) {
        extra.insert(QStringLiteral("fingerprint"), QStringList{*report.fingerprint});
    }
    Crashlytics::instance().report(error, report.level, report.tags, extra);
}

} // namespace

VpnService::VpnService() : VpnService(ApiClient::getHttpClient()) {}

// An empty reporter is replaced by the crash service one, so reporter_ is set after construction.
// The client is not checked here; a null one shows up at the first call, through requireClient.
VpnService::VpnService(std::shared_ptr<HttpClient> client, FailureReporter reporter)
    : client_(std::move(client)),
      reporter_(reporter ? std::move(reporter) : FailureReporter(reportToCrashService)) {}

VpnService::~VpnService() = default;

// Throws StateError when there is no client. The calls below run it before their try blocks, so
// this error is neither logged nor reported as a failed request.
const std::shared_ptr<HttpClient> &VpnService::requireClient() const {
    if (!client_) {
        throw runtime::StateError(QStringLiteral("VpnService has no HTTP client"));
    }
    return client_;
}

// Matches the whole code exactly, case included: "de-frankfurt" is found, "DE-Frankfurt" gives
// none.
std::optional<std::pair<double, double>> VpnService::coordinatesOf(const QString &regionCode) {
    const auto &table = coordinateTable();
    const auto it = table.constFind(regionCode);
    if (it == table.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

// Clears the process-wide flag, so the next transient failure reaches the reporter again. Without
// it, one test's report would silence those of later tests.
void VpnService::resetTransientReportForTesting() {
    transientReported = false;
}

// --- provisionPeer -------------------------------------------------------------------------

Task<ProvisionResult> VpnService::provisionPeer(QString privateKey, QString publicKey, DeviceIdentity identity,
                                                QString locationSlug, int busyRetryCount) {
    // This is a plain function, not a coroutine, so a missing client throws here at the call and
    // not when the task is awaited.
    return provision(requireClient(), reporter_, std::move(privateKey), std::move(publicKey), std::move(identity),
                     std::move(locationSlug), busyRetryCount);
}

// Takes everything by value, so the coroutine owns its data while it is suspended, and it reads no
// member field. A busyRetryCount of 0 allows one retry after a busy answer; any other value makes
// the first busy answer final.
Task<ProvisionResult> VpnService::provision(std::shared_ptr<HttpClient> client, FailureReporter reporter,
                                            QString privateKey, QString publicKey, DeviceIdentity identity,
                                            QString locationSlug, int busyRetryCount) {
    const auto started = runtime::Scheduler::instance().monotonic();
    log::l(kTag, QStringLiteral("Provisioning peer for location: ") + locationSlug);

    // Set only by a busy answer that may be retried. It carries the wait out of the try block,
    // because a second call awaited inside it would have its failure caught and reported here once
    // more.
    std::optional<runtime::Duration> busyDelay;
    try {
        QList<QPair<QString, QString>> fields{{QStringLiteral("location_slug"), locationSlug},
                                              {QStringLiteral("device_uuid"), identity.deviceUuid()}};
        // Without a previous id the key is left out altogether; it is not sent as null or as an
        // empty text.
        if (identity.previousDeviceUuid()) {
            fields.append({QStringLiteral("previous_device_uuid"), *identity.previousDeviceUuid()});
        }
        fields.append({QStringLiteral("device_name"), identity.deviceName()});
        fields.append({QStringLiteral("device_type"), deviceTypeName(identity.deviceType())});
        fields.append({QStringLiteral("public_key"), publicKey});

        RequestOptions request;
        request.method = "POST";
        request.path = kProvisionPath;
        request.headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
        request.body = orderedJsonObject(fields);
        // A 503 fails in the client itself, where the retry interceptor may take it.
        request.validateStatus = [](int status) { return status != 503; };

        const HttpResponse response = co_await client->fetch(std::move(request));

        // Stays empty when the body is not a JSON object, such as an HTML error page, a list or no
        // body at all. The status checks below treat that case differently.
        std::optional<QVariantMap> object;
        if (response.data.typeId() == QMetaType::QVariantMap) {
            object = response.data.toMap();
        }
        // A missing or null "error" gives none. One that is not a text fails the call whatever the
        // status, even a 200.
        std::optional<QString> error;
        if (object) {
            const QVariant value = object->value(QStringLiteral("error"));
            if (value.isValid() && !value.isNull()) {
                if (value.typeId() != QMetaType::QString) {
                    throw JsonTypeError(QStringLiteral("provision-peer: \"error\" must be a text"));
                }
                error = value.toString();
            }
        }

        const int status = response.statusCode;
        const QString failedWithStatus = QStringLiteral("Provision-peer failed with status: ") + statusText(response);
        if (status == 409) {
            // The order of these tests matters: the first takes a busy answer only while a retry
            // is left, and the same token further down catches the one after the retry. This is
            // the only branch for a 409 that does not throw.
            if (error == QLatin1String("PROVISIONING_BUSY") && busyRetryCount == 0) {
                busyDelay = busyWait(response);
            } else if (error == QLatin1String("DEVICE_LIMIT_EXCEEDED")) {
                throw badResponse(response, QStringLiteral("Device limit exceeded"));
            } else if (error == QLatin1String("PROVISIONING_BUSY")) {
                throw badResponse(response, QStringLiteral("Provisioning is already in progress"));
            } else if (error == QLatin1String("PUBLIC_KEY_IN_USE")) {
                throw badResponse(response, QStringLiteral("WireGuard public key is already in use"));
            } else {
                // Also covers a 409 with an unknown token, no token or no JSON object.
                throw badResponse(response, QStringLiteral("Provisioning conflict"));
            }
        } else if ((status == 404 || status == 422) && error == QLatin1String("LOCATION_NOT_FOUND")) {
            // A 404 or 422 with any other token, or none, goes on to the general tests below.
            throw badResponse(response, QStringLiteral("Provision-peer location not found"));
        } else if (status >= 500) {
            // A 500, 502 or 504 ends here; a 503 does not, as validateStatus has already refused
            // it.
            throw badResponse(response, failedWithStatus);
        } else if (status >= 400 && status <= 499 && (object || status == 401)) {
            // A 4xx counts as the backend's own answer only if it came with a JSON object. A 401
            // counts without one, so the caller still gets an error with its status attached.
            throw badResponse(response, failedWithStatus);
        } else if (status == 200 || status == 201) {
            if (!object) {
                throw std::runtime_error("Provision-peer returned null response");
            }
        } else {
            // Takes what is left, such as a 204, a redirect, or a 404 with an HTML page. This
            // exception carries no response, so the failure report shows the server as "none" and
            // no retries.
            throw std::runtime_error(failedWithStatus.toStdString());
        }

        // A pending busy retry skips this part, since its answer is a 409 and holds no peer to
        // read.
        if (!busyDelay) {
            log::l(kTag, QStringLiteral("Received provision-peer response for location ") + locationSlug);
            breadcrumb(QStringLiteral("vpn.service"), runtime::BreadcrumbLevel::info,
                       QStringLiteral("Peer provisioned for ") + locationSlug);
            // Still inside the try block, so a malformed "peer_id" is reported like any other
            // failure. A missing one is accepted and passed on as none.
            const std::optional<qint64> peerId =
                integerAt(*object, QStringLiteral("peer_id"), QStringLiteral("provision-peer"));
            const ServerDetails received = ServerDetails::fromJson(*object);
            // Only the four fields below are taken over from the received interface. If the answer
            // has none, they keep their defaults and just the key is set.
            ServerDetails::Interface interface;
            if (received.interface) {
                interface.address = received.interface->address;
                interface.listenPort = received.interface->listenPort;
                interface.dns = received.interface->dns;
                interface.dnsStandard = received.interface->dnsStandard;
            }
            // The server never learns our private key, and one in its answer is never used.
            interface.privateKey = privateKey;
            co_return ProvisionResult{ServerDetails{interface, received.peer}, peerId};
        }
    } catch (...) {
        // Reports before rethrowing, so the caller gets the original exception with its type
        // intact. The elapsed time covers this try alone; a retry starts its own clock.
        const auto error = std::current_exception();
        reportProvisionFailure(reporter, error, locationSlug, elapsedMsSince(started));
        std::rethrow_exception(error);
    }

    // Busy: one more try after the server's wait. That call reports its own failure.
    co_await runtime::Scheduler::instance().sleep(*busyDelay);
    // The final 1 ends the recursion: another busy answer then throws "Provisioning is already in
    // progress" instead of waiting again.
    co_return co_await provision(std::move(client), std::move(reporter), std::move(privateKey), std::move(publicKey),
                                 std::move(identity), std::move(locationSlug), 1);
}

// Collects facts from the error, then takes one of three ways: a policy refusal leaves only a
// breadcrumb, a transient network failure is reported once per process, and anything else is
// reported each time.
void VpnService::reportProvisionFailure(const FailureReporter &reporter, std::exception_ptr error,
                                        const QString &locationSlug, qint64 elapsedMs) {
    try {
        log::l(kTag, QStringLiteral("Failed to provision peer for location ") + locationSlug, describe(error));

        QString server = QStringLiteral("none");
        bool cfRayPresent = false;
        int retryCount = 0;
        std::optional<int> statusCode;
        // Rethrowing is how the type behind an exception_ptr is found. For anything but an
        // HttpClientError the defaults above stay: server "none", no ray header, 0 retries and no
        // status.
        try {
            std::rethrow_exception(error);
        } catch (const HttpClientError &clientError) {
            if (const auto &response = clientError.response()) {
                // The header is trimmed and cut to 64 characters, because it comes from outside
                // and ends up in a tag. A blank one keeps "none".
                const QString first = response->headers.value(QStringLiteral("server")).value_or(QString()).trimmed();
                if (!first.isEmpty()) {
                    server = first.left(64);
                }
                // Records only whether the header was there, not its value.
                cfRayPresent = !response->headers.value(QStringLiteral("cf-ray")).value_or(QString()).isEmpty();
                statusCode = response->statusCode;
            }
            // Read from the request's extra data, with 0 when no count was stored there. It is
            // separate from busyRetryCount, which counts the retries made in provision.
            retryCount = clientError.request().extra.value(request_extra::kRetryCount, 0).toInt();
        } catch (...) {
        }
        const QVariantMap diagnostics{{QStringLiteral("server"), server},
                                      {QStringLiteral("cf_ray_present"), cfRayPresent},
                                      {QStringLiteral("retry_count"), retryCount},
                                      {QStringLiteral("elapsed_ms"), elapsedMs}};

        // Must come before the transient test, so that a refusal never reaches the reporter and
        // does not use up the single transient report.
        if (VpnErrorHandler::isExpectedProvisioningFailure(error)) {
            QVariantMap data{
                {QStringLiteral("location_slug"), locationSlug},
                {QStringLiteral("error"), VpnErrorHandler::provisioningErrorKey(error).value_or(QString())}};
            if (statusCode) {
                data.insert(QStringLiteral("status_code"), *statusCode);
            }
            breadcrumb(QStringLiteral("vpn.provision"), runtime::BreadcrumbLevel::warning,
                       QStringLiteral("Provisioning request rejected by policy"), data);
            return;
        }

        ProvisionFailureReport report;
        report.diagnostics = diagnostics;
        report.tags.insert(QStringLiteral("vpn.location"), locationSlug);
        report.tags.insert(QStringLiteral("vpn.flow"), QStringLiteral("provision-peer"));
        report.tags.insert(QStringLiteral("http.server"), server);
        report.tags.insert(QStringLiteral("http.cf_ray_present"),
                           cfRayPresent ? QStringLiteral("true") : QStringLiteral("false"));
        if (VpnErrorHandler::isTransientTransportFailure(error)) {
            // exchange sets the flag and returns its old value in one atomic step. Of two failures
            // at the same moment, one sees false and reports; the other sees true and stops. The
            // location plays no part, so a failure for one city silences later ones for another.
            if (transientReported.exchange(true)) {
                return;
            }
            report.level = CrashLevel::warning;
            report.tags.insert(QStringLiteral("network.transient"), QStringLiteral("true"));
            report.fingerprint = QStringLiteral("provision-peer-network");
        } else if (isTlsClockSkew(error)) {
            // Asked only when the failure is not transient. The report keeps its default level
            // here, unlike the transient one, which is lowered to a warning.
            report.tags.insert(QStringLiteral("tls.clock_skew"), QStringLiteral("true"));
            report.fingerprint = QStringLiteral("tls-clock-skew");
        }
        if (reporter) {
            reporter(error, report);
        }
    } catch (...) {
        // Reporting never replaces the failure the caller gets.
    }
}

// --- server list ---------------------------------------------------------------------------

Task<QList<ServerLocation>> VpnService::getVpnServers() {
    // A copy of its own keeps the client alive while the coroutine is suspended. The calls below
    // do the same.
    std::shared_ptr<HttpClient> client = requireClient();
    try {
        log::l(kTag, QStringLiteral("Fetching VPN servers from /api/v1/vpn/servers..."));
        const api::VPNApi vpnApi(client);
        const auto response = co_await vpnApi.getVpnServers();
        // An answer without data or without a server list gives an empty list and not an error, so
        // an empty result does not prove that the backend sent one.
        const QList<api::VpnServer> servers =
            response.data && response.data->servers ? *response.data->servers : QList<api::VpnServer>{};
        log::l(kTag, QStringLiteral("Received ") + QString::number(servers.size()) + QStringLiteral(" servers"));
        breadcrumb(QStringLiteral("vpn.service"), runtime::BreadcrumbLevel::info,
                   QStringLiteral("Fetched ") + QString::number(servers.size()) + QStringLiteral(" servers"));
        QList<ServerLocation> locations;
        locations.reserve(servers.size());
        for (const auto &server : servers) {
            locations.append(locationOf(server));
        }
        co_return locations;
    } catch (...) {
        // Failures here leave a breadcrumb and a log line but do not go through reporter_, which
        // serves provisioning only.
        const auto error = std::current_exception();
        breadcrumb(QStringLiteral("vpn.service"), runtime::BreadcrumbLevel::error,
                   QStringLiteral("getVpnServers error: ") + describe(error));
        log::l(kTag, QStringLiteral("Failed to fetch VPN servers"), describe(error));
        std::rethrow_exception(error);
    }
}

// --- devices -------------------------------------------------------------------------------

Task<QJsonObject> VpnService::listDevices() {
    std::shared_ptr<HttpClient> client = requireClient();
    try {
        log::l(kTag, QStringLiteral("Fetching device list..."));
        const HttpResponse response = co_await client->fetch(plainRequest("GET", kDevicesPath));
        // Only a 200 passes. The error is a plain runtime_error, so the status survives just in
        // its text.
        if (response.statusCode != 200) {
            throw std::runtime_error(("Failed to fetch devices: " + statusText(response)).toStdString());
        }
        const QVariantMap object = objectOrEmpty(response, QStringLiteral("devices"));
        // The defaults 0 and 15 appear in this log line only and are not added to the returned
        // object. The checks still count: a "count" or "limit" that is not an integer throws here
        // and fails the whole call.
        log::l(kTag,
               QStringLiteral("Received ") +
                   QString::number(integerAt(object, QStringLiteral("count"), QStringLiteral("devices")).value_or(0)) +
                   QStringLiteral(" devices (limit: ") +
                   QString::number(integerAt(object, QStringLiteral("limit"), QStringLiteral("devices")).value_or(15)) +
                   QStringLiteral(")"));
        co_return QJsonObject::fromVariantMap(object);
    } catch (...) {
        const auto error = std::current_exception();
        log::l(kTag, QStringLiteral("Failed to fetch device list"), describe(error));
        std::rethrow_exception(error);
    }
}

Task<void> VpnService::removeDevice(QString deviceId, std::optional<runtime::Duration> timeout) {
    std::shared_ptr<HttpClient> client = requireClient();
    // Declared outside the try block so that the catch block can stop it too.
    runtime::Timer deadline;
    try {
        log::l(kTag, QStringLiteral("Removing device: ") + deviceId);
        // Encoding the id keeps it a single path segment: "a/b" becomes "a%2Fb". A bare slash
        // would address another path.
        RequestOptions request = plainRequest("DELETE", kDevicesPath + QLatin1Char('/') +
                                                            QString::fromLatin1(QUrl::toPercentEncoding(deviceId)));
        // Set even without a timeout, in which case nothing here cancels it. The timer's callback
        // holds its own shared pointer to the token, as the request is moved into fetch below.
        request.cancelToken = std::make_shared<CancelToken>();
        if (timeout) {
            deadline = runtime::Scheduler::instance().schedule(
                *timeout, [token = request.cancelToken] { token->cancel(QStringLiteral("Device removal timed out")); });
        }
        const HttpResponse response = co_await client->fetch(std::move(request));
        // Stops the timer as soon as the answer is in, so it cannot cancel a request that is
        // already done.
        deadline.cancel();
        if (response.statusCode != 200) {
            // With the answer: whoever releases this device retries or gives up by its status.
            throw badResponse(response, QStringLiteral("Failed to remove device: ") + statusText(response));
        }
        log::l(kTag, QStringLiteral("Device removed: ") + deviceId);
    } catch (...) {
        // Needed when fetch itself throws. It also runs a second time after a bad status, and on a
        // timer never scheduled when no timeout was given, so cancel has to accept both.
        deadline.cancel();
        const auto error = std::current_exception();
        log::l(kTag, QStringLiteral("Failed to remove device: ") + deviceId, describe(error));
        std::rethrow_exception(error);
    }
}

// Uses the devices path without an id, which addresses all of them. Returns the backend's count of
// deactivated peers, or 0 when the body is empty or lacks "peers_deactivated"; a count that is not
// an integer throws.
Task<qint64> VpnService::removeAllDevices() {
    std::shared_ptr<HttpClient> client = requireClient();
    try {
        log::l(kTag, QStringLiteral("Removing all devices..."));
        const HttpResponse response = co_await client->fetch(plainRequest("DELETE", kDevicesPath));
        if (response.statusCode != 200) {
            throw std::runtime_error(("Failed to remove all devices: " + statusText(response)).toStdString());
        }
        const QVariantMap object = objectOrEmpty(response, QStringLiteral("devices"));
        const qint64 count =
            integerAt(object, QStringLiteral("peers_deactivated"), QStringLiteral("devices")).value_or(0);
        log::l(kTag, QStringLiteral("All devices removed (") + QString::number(count) +
                         QStringLiteral(" peers deactivated)"));
        co_return count;
    } catch (...) {
        const auto error = std::current_exception();
        log::l(kTag, QStringLiteral("Failed to remove all devices"), describe(error));
        std::rethrow_exception(error);
    }
}

} // namespace velmor
