#include "api/core/api.h"

#include "analytics/crashlytics.h"
#include "api/core/api_client.h"
#include "api/core/interceptors.h"
#include "api/core/qt_http_adapter.h"
#include "config/environment_session.h"
#include "config/settings.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "runtime/scheduler.h"
#include "util/json_errors.h"
#include "util/json_text.h"
#include "util/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMutex>
#include <QSet>

#include <cmath>
#include <limits>
#include <map>
#include <system_error>
#include <vector>

namespace velmor {

using runtime::Task;
using namespace std::chrono_literals;

namespace {

const QString kAuthorization = QStringLiteral("Authorization");
const QString kBearer = QStringLiteral("Bearer ");
const QString kLegacyApiFlow = QStringLiteral("legacy-api");

bool isAbsent(const QJsonValue &value) {
    return value.isUndefined() || value.isNull();
}

// A JSON value as text: texts as they are, whole numbers without a fraction, objects and lists
// as compact JSON.
QString textOf(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (std::trunc(number) == number && std::abs(number) < 1e15) {
            return QString::number(static_cast<qint64>(number));
        }
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Array:
        return compactJsonText(value.toArray());
    case QJsonValue::Object:
        return compactJsonText(value.toObject());
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Undefined:
        break;
    }
    return {};
}

std::optional<QString> firstPresent(const QJsonObject &body, std::initializer_list<const char *> keys) {
    for (const char *key : keys) {
        const QJsonValue value = body.value(QLatin1String(key));
        if (!isAbsent(value)) {
            return textOf(value);
        }
    }
    return std::nullopt;
}

// The decoded body of an answer when it is a JSON object.
std::optional<QJsonObject> bodyObject(const HttpResponse &response) {
    if (response.data.typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    return QJsonObject::fromVariantMap(response.data.toMap());
}

int statusOrNone(const HttpResponse &response) {
    return response.statusCode > 0 ? response.statusCode : ApiError::kNoStatus;
}

void addBreadcrumb(const QString &category, runtime::BreadcrumbLevel level, const QString &message, QVariantMap data) {
    runtime::reporter().addBreadcrumb({category, level, message, std::move(data)});
}

// Throws what a transport failure of a call becomes; returns when it passes unchanged
// (cancels such as "Account session ended", certificate refusals, and the like).
void throwMappedFailure(const HttpClientError &failure) {
    const QString kind = httpErrorKindName(failure.kind());
    addBreadcrumb(QStringLiteral("api.network"), runtime::BreadcrumbLevel::error,
                  QStringLiteral("Network error: ") + kind, {{QStringLiteral("type"), kind}});

    switch (failure.kind()) {
    case HttpErrorKind::connectionTimeout:
    case HttpErrorKind::sendTimeout:
    case HttpErrorKind::receiveTimeout:
        throw ApiTimeoutException();
    default:
        break;
    }
    const auto error = std::make_exception_ptr(failure);
    if (isTlsClockSkew(error)) {
        reportTlsClockSkew(error, {}, kLegacyApiFlow);
        throw ApiError(ApiError::kClockSkew, std::nullopt, messageToken(MessageCode::apiDeviceClockWrong));
    }
    if (failure.kind() == HttpErrorKind::connectionError || isSocketFailure(failure.inner())) {
        throw ApiError(ApiError::kNoConnection, std::nullopt, messageToken(MessageCode::apiNoConnection));
    }
    if (failure.kind() == HttpErrorKind::unknown && failure.inner()) {
        std::rethrow_exception(failure.inner());
    }
}

// A bearer token must fit in one header line.
bool hasControlCharacter(const QString &text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

QJsonObject requireObject(const QJsonValue &body) {
    if (!body.isObject()) {
        throw JsonTypeError(QStringLiteral("answer: expected an object, got %1").arg(jsonTypeName(body)));
    }
    return body.toObject();
}

ClientDetailsResponse readClientDetails(const QJsonValue &body) {
    return ClientDetailsResponse::fromJson(requireObject(body));
}

SignInResponse readSignIn(const QJsonValue &body) {
    return SignInResponse::fromJson(requireObject(body));
}

EmailStartResponse readEmailStart(const QJsonValue &body) {
    return emailStartResponseFromJson(requireObject(body));
}

ResetPasswordResponse readResetPassword(const QJsonValue &body) {
    return ResetPasswordResponse::fromJson(requireObject(body));
}

GeneralSuccessResponse readGeneralSuccess(const QJsonValue &body) {
    const QJsonValue result = requireObject(body).value(QLatin1String("result"));
    if (isAbsent(result)) {
        return {};
    }
    if (!result.isString()) {
        throw JsonTypeError(
            QStringLiteral("GeneralSuccessResponse.result: expected a string, got %1").arg(jsonTypeName(result)));
    }
    return GeneralSuccessResponse{result.toString()};
}

QList<QJsonObject> readServerLocations(const QJsonValue &body) {
    if (!body.isArray()) {
        throw JsonTypeError(QStringLiteral("server list: expected an array, got %1").arg(jsonTypeName(body)));
    }
    QList<QJsonObject> locations;
    for (const QJsonValue &element : body.toArray()) {
        if (!element.isObject()) {
            throw JsonTypeError(QStringLiteral("server list: expected objects, got %1").arg(jsonTypeName(element)));
        }
        locations.append(element.toObject());
    }
    return locations;
}

QJsonObject readObjectOrEmpty(const QJsonValue &body) {
    return body.isObject() ? body.toObject() : QJsonObject();
}

template<typename R>
Task<R> readAnswer(Task<QJsonValue> answer, R (*reader)(const QJsonValue &)) {
    const QJsonValue body = co_await std::move(answer);
    co_return reader(body);
}

// A call that fails before anything is sent still fails as a task, like any other failure.
template<typename R>
Task<R> failedWith(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return R{};
}

Task<void> failedVoid(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return;
}

Task<SignInResponse> refreshOn(std::shared_ptr<HttpClient> client, RequestOptions request) {
    const HttpResponse response = co_await client->fetch(std::move(request));
    const auto body = bodyObject(response);
    if (response.statusCode != 200) {
        throw ApiError::fromJson(body, statusOrNone(response));
    }
    if (!body) {
        throw FormatError(QStringLiteral("Refresh response has no access token"));
    }
    SignInResponse session = SignInResponse::fromJson(*body);
    if (!session.accessToken || session.accessToken->isEmpty()) {
        throw FormatError(QStringLiteral("Refresh response has no access token"));
    }
    co_return session;
}

Task<void> revokeOn(std::shared_ptr<HttpClient> client, RequestOptions request) {
    co_await client->fetch(std::move(request));
}

QByteArray jsonBody(const QJsonObject &object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The Location of a redirect, resolved against the address asked, names that same origin.
bool sameOriginRedirect(const HttpResponse &response) {
    const std::optional<QString> location = response.headers.value(QStringLiteral("Location"));
    if (!location || location->trimmed().isEmpty() || !response.realUri.isValid()) {
        return false;
    }
    const QUrl target = response.realUri.resolved(QUrl(location->trimmed()));
    const QUrl &asked = response.realUri;
    return target.isValid() && target.userInfo().isEmpty() &&
           target.scheme().compare(asked.scheme(), Qt::CaseInsensitive) == 0 &&
           target.host().compare(asked.host(), Qt::CaseInsensitive) == 0 &&
           target.port(asked.scheme() == QLatin1String("https") ? 443 : 80) ==
               asked.port(asked.scheme() == QLatin1String("https") ? 443 : 80);
}

} // namespace

// --- ApiError ---------------------------------------------------------------------------------

ApiError::ApiError(int statusCode, std::optional<QString> status, std::optional<QString> message,
                   std::optional<QString> code, std::optional<FieldErrors> errors,
                   std::optional<std::chrono::seconds> retryAfter)
    : std::runtime_error(message.value_or(messageToken(MessageCode::commonUnknownError)).toStdString()),
      statusCode_(statusCode),
      status_(std::move(status)),
      message_(std::move(message)),
      code_(std::move(code)),
      errors_(std::move(errors)),
      retryAfter_(retryAfter) {}

ApiError ApiError::fromJson(const std::optional<QJsonObject> &body, int statusCode) {
    if (!body) {
        return ApiError(statusCode);
    }
    std::optional<QString> status = firstPresent(*body, {"status"});
    std::optional<QString> message = firstPresent(*body, {"message", "detail", "title"});

    std::optional<QString> code;
    for (const char *key : {"error", "reason"}) {
        const QJsonValue value = body->value(QLatin1String(key));
        if (!isAbsent(value)) {
            // The first one present decides; a code that is no text is no code.
            if (value.isString()) {
                code = value.toString();
            }
            break;
        }
    }

    std::optional<std::chrono::seconds> retryAfter;
    const QJsonValue retry = body->value(QLatin1String("retry_after"));
    if (retry.isDouble() && retry.toDouble() > 0) {
        // Bounded: the number comes from the server.
        const double seconds = std::min(std::ceil(retry.toDouble()), double(std::numeric_limits<int>::max()));
        retryAfter = std::chrono::seconds(static_cast<qint64>(seconds));
    }

    std::optional<FieldErrors> errors;
    const QJsonValue fields = body->value(QLatin1String("errors"));
    if (fields.isObject()) {
        FieldErrors map;
        const QJsonObject object = fields.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            QStringList texts;
            if (it.value().isArray()) {
                for (const QJsonValue &element : it.value().toArray()) {
                    texts.append(textOf(element));
                }
            } else {
                texts.append(textOf(it.value()));
            }
            map.insert(it.key(), texts);
        }
        errors = std::move(map);
    }
    return ApiError(statusCode, std::move(status), std::move(message), std::move(code), std::move(errors), retryAfter);
}

QJsonObject ApiError::toJson() const {
    const auto text = [](const std::optional<QString> &value) {
        return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
    };
    QJsonValue errors(QJsonValue::Null);
    if (errors_) {
        QJsonObject object;
        for (auto it = errors_->begin(); it != errors_->end(); ++it) {
            object.insert(it.key(), QJsonArray::fromStringList(it.value()));
        }
        errors = object;
    }
    return QJsonObject{{QStringLiteral("status"), text(status_)},
                       {QStringLiteral("message"), text(message_)},
                       {QStringLiteral("errors"), errors}};
}

QString ApiError::toString() const {
    return message_.value_or(messageToken(MessageCode::commonUnknownError));
}

QString ApiError::userMessage() const {
    if (statusCode_ > 499) {
        return messageToken(MessageCode::apiServerError);
    }
    return toString();
}

bool ApiError::operator==(const ApiError &other) const {
    return statusCode_ == other.statusCode_ && status_ == other.status_ && message_ == other.message_ &&
           code_ == other.code_ && errors_ == other.errors_ && retryAfter_ == other.retryAfter_ &&
           redirectsWithinBackend_ == other.redirectsWithinBackend_;
}

// --- ApiErrorStream ---------------------------------------------------------------------------

struct ApiErrorStream::State {
    bool closed = false;
    quint64 nextId = 0;
    std::map<quint64, Listener> listeners;
};

ApiErrorStream::ApiErrorStream() : state_(std::make_shared<State>()) {}

runtime::Subscription ApiErrorStream::listen(Listener listener) {
    const quint64 id = ++state_->nextId;
    state_->listeners.emplace(id, std::move(listener));
    std::weak_ptr<State> weak = state_;
    return runtime::Subscription([weak, id] {
        if (auto state = weak.lock()) {
            state->listeners.erase(id);
        }
    });
}

void ApiErrorStream::add(const ApiError &error) {
    if (state_->closed || state_->listeners.empty()) {
        return;
    }
    std::vector<quint64> ids;
    for (const auto &entry : state_->listeners) {
        ids.push_back(entry.first);
    }
    std::weak_ptr<State> weak = state_;
    runtime::Scheduler::instance().post([weak, ids = std::move(ids), error] {
        for (const quint64 id : ids) {
            auto state = weak.lock();
            if (!state) {
                return;
            }
            const auto it = state->listeners.find(id);
            if (it == state->listeners.end()) {
                continue;
            }
            // A copy: the listener may cancel itself while it runs.
            const Listener listener = it->second;
            try {
                listener(error);
            } catch (...) {
                runtime::reportUnhandled(std::current_exception(), QStringLiteral("api error listener"));
            }
        }
    });
}

void ApiErrorStream::close() {
    state_->closed = true;
}

bool ApiErrorStream::isClosed() const {
    return state_->closed;
}

// --- TLS clock skew ---------------------------------------------------------------------------

bool isTlsClockSkew(std::exception_ptr error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const HttpClientError &clientError) {
        error = clientError.inner();
    } catch (...) {
    }
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const NetworkReplyError &reply) {
        if (reply.code() != QNetworkReply::SslHandshakeFailedError) {
            return false;
        }
        // Qt reports a failed verification with the certificate error's own text ("SSL
        // handshake failed: The certificate is not yet valid"), without OpenSSL's
        // "CERTIFICATE_VERIFY_FAILED" reason; on a handshake failure that text alone is enough.
        return reply.text().toLower().contains(QLatin1String("certificate is not yet valid"));
    } catch (...) {
    }
    return false;
}

void reportTlsClockSkew(std::exception_ptr error, const QString &stackTrace, const QString &flow) {
    static QMutex mutex;
    static QSet<QString> reported;
    {
        QMutexLocker lock(&mutex);
        if (reported.contains(flow)) {
            return;
        }
        reported.insert(flow);
    }
    // The capture of the error carries no tags of its own: the breadcrumb just before it names
    // the flow and the grouping.
    addBreadcrumb(QStringLiteral("tls.clock_skew"), runtime::BreadcrumbLevel::error, QStringLiteral("TLS clock skew"),
                  {{QStringLiteral("tls.clock_skew"), QStringLiteral("true")},
                   {QStringLiteral("api.flow"), flow},
                   {QStringLiteral("fingerprint"), QStringList{QStringLiteral("tls-clock-skew")}}});
    Crashlytics::instance().error(error, stackTrace);
}

std::optional<MessageCode> clockSkewCode(std::exception_ptr error) {
    if (isTlsClockSkew(error)) {
        return MessageCode::apiDeviceClockWrong;
    }
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const ApiError &apiError) {
        if (apiError.message() == messageToken(MessageCode::apiDeviceClockWrong)) {
            return MessageCode::apiDeviceClockWrong;
        }
    } catch (...) {
    }
    return std::nullopt;
}

// --- Api calls --------------------------------------------------------------------------------

Api::Api(std::shared_ptr<EnvironmentSession> owner, QString apiBaseUrl) : Api(std::move(owner)) {
    basePath_ = legacyApiBasePathFor(apiBaseUrl);
}

runtime::Subscription Api::onError(ApiErrorStream::Listener listener) {
    return errors_->listen(std::move(listener));
}

HttpHeaders Api::headers() {
    HttpHeaders headers;
    headers.set(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    headers.set(QStringLiteral("X-Requested-With"), QStringLiteral("XMLHttpRequest"));
    return headers;
}

Task<QJsonValue> Api::call(QString path, QByteArray method, QJsonObject params,
                           std::optional<QString> transientAccessToken, bool anySuccess) {
    try {
        if (path.startsWith(QLatin1Char('/'))) {
            path.remove(0, 1);
        }
        RequestOptions request;
        request.method = method.toUpper();
        request.path = basePath() + QLatin1Char('/') + path;
        if (request.method == "GET") {
            for (auto it = params.begin(); it != params.end(); ++it) {
                request.queryParameters.addQueryItem(it.key(), textOf(it.value()));
            }
        } else {
            request.body = jsonBody(params);
        }
        request.headers = headers();
        if (transientAccessToken) {
            request.headers.set(kAuthorization, kBearer + *transientAccessToken);
        }
        // The stamp of the account session as it is now: an answer that arrives for another
        // one is dropped.
        const auto &current = settings();
        request.extra.insert(request_extra::kAccountOwner, current->accountOwner());
        request.extra.insert(request_extra::kTransientAuth, transientAccessToken.has_value());
        request.extra.insert(request_extra::kAuthRevision, current->authRevision());
        return exchange(client_, authInterceptor(), owner_, errors_, std::move(request), anySuccess);
    } catch (...) {
        return failedWith<QJsonValue>(std::current_exception());
    }
}

Task<QJsonValue> Api::get(QString path, QJsonObject params, std::optional<QString> transientAccessToken) {
    return call(std::move(path), "GET", std::move(params), std::move(transientAccessToken));
}

Task<QJsonValue> Api::post(QString path, QJsonObject body, bool anySuccess) {
    return call(std::move(path), "POST", std::move(body), std::nullopt, anySuccess);
}

Task<QJsonValue> Api::exchange(std::shared_ptr<HttpClient> client, std::shared_ptr<AuthInterceptor> auth,
                               std::shared_ptr<EnvironmentSession> owner, std::shared_ptr<ApiErrorStream> errors,
                               RequestOptions request, bool anySuccess) {
    std::optional<HttpResponse> response;
    try {
        response = co_await client->fetch(std::move(request));
        // Again here: the account may have changed after the interceptors passed the answer.
        co_await auth->validateResponseOwnership(*response);
    } catch (const HttpClientError &failure) {
        throwMappedFailure(failure);
        throw;
    }
    checkError(*response, *owner, *errors, anySuccess);
    co_return QJsonValue::fromVariant(response->data);
}

void Api::checkError(const HttpResponse &response, const EnvironmentSession &owner, ApiErrorStream &errors,
                     bool anySuccess) {
    if (response.statusCode == 200 || (anySuccess && response.statusCode >= 200 && response.statusCode < 300)) {
        return;
    }
    const int status = statusOrNone(response);
    addBreadcrumb(QStringLiteral("api"), runtime::BreadcrumbLevel::warning,
                  QStringLiteral("API error ") + QString::number(status),
                  {{QStringLiteral("statusCode"), status}, {QStringLiteral("url"), response.realUri.toString()}});

    const std::optional<QString> statusText =
        response.statusMessage.isEmpty() ? std::nullopt : std::optional<QString>(response.statusMessage);
    std::optional<ApiError> error;
    try {
        const auto body = bodyObject(response);
        error = ApiError::fromJson(body, status);
        if (!body && !error->message()) {
            error = ApiError(status, std::nullopt, statusText.value_or(QStringLiteral("Server error")));
        }
    } catch (...) {
        const auto failure = std::current_exception();
        log::l(QStringLiteral("_checkError"), QStringLiteral("error while decoding api error"),
               runtime::describeException(failure), QString());
        Crashlytics::instance().error(failure);
        QJsonObject fallback;
        fallback.insert(QStringLiteral("message"), statusText ? QJsonValue(*statusText) : QJsonValue());
        error = ApiError::fromJson(fallback, status);
    }
    if (status >= 300 && status < 400) {
        error->setRedirectsWithinBackend(sameOriginRedirect(response));
    }
    if (owner.isActive() && !errors.isClosed()) {
        errors.add(*error);
    }
    throw *error;
}

Task<ClientDetailsResponse> Api::getClientDetails() {
    return readAnswer(get(QStringLiteral("/authentication/client/details")), &readClientDetails);
}

Task<ClientDetailsResponse> Api::getClientDetailsWithAccessToken(QString accessToken) {
    if (accessToken.isEmpty() || accessToken.size() > 8192 || hasControlCharacter(accessToken)) {
        return failedWith<ClientDetailsResponse>(
            std::make_exception_ptr(FormatError(QStringLiteral("Social account token is invalid"))));
    }
    return readAnswer(get(QStringLiteral("/authentication/client/details"), {}, std::move(accessToken)),
                      &readClientDetails);
}

Task<QList<QJsonObject>> Api::loadAvailableServers() {
    return readAnswer(get(QStringLiteral("/authentication/locations-new")), &readServerLocations);
}

Task<EmailStartResponse> Api::emailStart(QString deviceId, QString email, bool signUp) {
    QJsonObject body{{QStringLiteral("email"), email},
                     {QStringLiteral("intent"), signUp ? QStringLiteral("signup") : QStringLiteral("signin")},
                     {QStringLiteral("deviceId"), deviceId},
                     {QStringLiteral("terms_accepted"), true},
                     {QStringLiteral("terms_source"), QStringLiteral("app-continue")},
                     {QStringLiteral("issue_refresh_token"), true}};
    return readAnswer(post(QStringLiteral("/auth/email/start"), std::move(body)), &readEmailStart);
}

Task<SignInResponse> Api::emailVerify(QString code, QString deviceId, QString email) {
    QJsonObject body{{QStringLiteral("email"), email},
                     {QStringLiteral("code"), code},
                     {QStringLiteral("deviceId"), deviceId},
                     {QStringLiteral("issue_refresh_token"), true}};
    return readAnswer(post(QStringLiteral("/auth/email/verify"), std::move(body)), &readSignIn);
}

Task<SignInResponse> Api::signIn(QString email, QString password) {
    QJsonObject body{{QStringLiteral("email"), email},
                     {QStringLiteral("password"), password},
                     {QStringLiteral("issue_refresh_token"), true}};
    return readAnswer(post(QStringLiteral("/auth/login"), std::move(body)), &readSignIn);
}

Task<GeneralSuccessResponse> Api::signUp(QString deviceId, QString email, QString password, bool termsAccepted) {
    QJsonObject body{{QStringLiteral("email"), email},
                     {QStringLiteral("password"), password},
                     {QStringLiteral("deviceId"), deviceId},
                     {QStringLiteral("terms_accepted"), termsAccepted}};
    return readAnswer(post(QStringLiteral("/auth/signup"), std::move(body)), &readGeneralSuccess);
}

Task<ResetPasswordResponse> Api::resetPassword(QString email) {
    return readAnswer(post(QStringLiteral("/auth/reset-password"), {{QStringLiteral("email"), email}}),
                      &readResetPassword);
}

Task<GeneralSuccessResponse> Api::changePassword(QString currentPassword, QString newPassword) {
    QJsonObject body{{QStringLiteral("current_password"), currentPassword},
                     {QStringLiteral("new_password"), newPassword},
                     {QStringLiteral("confirm_password"), newPassword}};
    return readAnswer(post(QStringLiteral("/authentication/client/change-password"), std::move(body)),
                      &readGeneralSuccess);
}

Task<QJsonObject> Api::deviceFlowRequest(QString path, QJsonObject body, bool anySuccess) {
    return readAnswer(post(std::move(path), std::move(body), anySuccess), &readObjectOrEmpty);
}

Task<SignInResponse> Api::refreshSession(QString refreshToken) {
    try {
        HttpClient::Options options;
        options.connectTimeout = 10s;
        options.receiveTimeout = 10s;
        options.sendTimeout = 10s;
        options.validateStatus = nullptr;
        // The same transport object, so the same pool; this client is never closed, which
        // would close the transport under the Api client.
        auto client = HttpClient::create(std::move(options), client_->adapter());

        RequestOptions request;
        request.method = "POST";
        request.path = basePath() + QStringLiteral("/auth/refresh");
        request.headers = headers();
        request.body = jsonBody({{QStringLiteral("refresh_token"), refreshToken}});
        return refreshOn(std::move(client), std::move(request));
    } catch (...) {
        return failedWith<SignInResponse>(std::current_exception());
    }
}

Task<void> Api::revokeSession(QString accessToken) {
    try {
        // A line break in the token would end the header and start another.
        if (hasControlCharacter(accessToken)) {
            throw FormatError(QStringLiteral("Access token is invalid"));
        }
        HttpClient::Options options;
        options.connectTimeout = 10s;
        options.receiveTimeout = 10s;
        options.sendTimeout = 10s;
        options.validateStatus = [](int status) { return status >= 200 && status < 300; };
        auto client = HttpClient::create(std::move(options), client_->adapter());

        RequestOptions request;
        request.method = "POST";
        request.path = basePath() + QStringLiteral("/authentication/logout");
        request.headers = headers();
        request.headers.set(kAuthorization, kBearer + accessToken);
        return revokeOn(std::move(client), std::move(request));
    } catch (...) {
        return failedVoid(std::current_exception());
    }
}

} // namespace velmor
