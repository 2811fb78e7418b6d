/*
 * Serves GET requests from a private in-memory store and keeps that store up to date from the
 * answers that come back. A request enters through onRequest, which either resolves it from a
 * fresh entry or lets it go out, with the stored validators added where there are some. The
 * outcome returns through onResponse or onError, where a 304 renews the entry, a storable answer
 * is saved, and some failures are replaced by a stored answer. The steps recognise their own work
 * by marks in the request's extra map, which have to survive until the answer arrives and are
 * taken off before it is handed on.
 */
#include "api/core/response_cache.h"

#include "runtime/scheduler.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <algorithm>

namespace velmor {

// Hands out a copy, so a caller may change the entry freely; nothing reaches the store until it is
// passed to set again.
std::optional<MemoryCacheStore::Entry> MemoryCacheStore::get(const QString &key) const {
    const auto it = entries_.constFind(key);
    if (it == entries_.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

void MemoryCacheStore::set(const QString &key, Entry entry) {
    entries_.insert(key, std::move(entry));
}

void MemoryCacheStore::remove(const QString &key) {
    entries_.remove(key);
}

void MemoryCacheStore::clear() {
    entries_.clear();
}

namespace {

// Marks that travel in RequestOptions::extra so the later steps know what this cache did to a
// request: validators it added, or an answer it gave from the store.
const QString kRevalidatingMark = QStringLiteral("responseCache.revalidating");
const QString kServedMark = QStringLiteral("responseCache.served");

const QString kIfNoneMatch = QStringLiteral("If-None-Match");
const QString kIfModifiedSince = QStringLiteral("If-Modified-Since");

// The result is compared with parsed HTTP dates, so the scheduler's clock has to count
// milliseconds since the epoch.
qint64 nowMs() {
    return runtime::Scheduler::instance().nowMs();
}

bool isGet(const RequestOptions &request) {
    return request.method == "GET";
}

// Every field of that name, joined as one list (a header may be split over several fields).
QString joinedValues(const HttpHeaders &headers, const QString &name) {
    QStringList values;
    for (const auto &[field, value] : headers.fields()) {
        if (field.compare(name, Qt::CaseInsensitive) == 0) {
            values.append(value);
        }
    }
    return values.join(QLatin1Char(','));
}

// Cache-Control directives by lower-case name; a value in quotes loses them. Commas inside
// quotes do not split.
QHash<QString, QString> cacheDirectives(const HttpHeaders &headers) {
    QHash<QString, QString> directives;
    const QString text = joinedValues(headers, QStringLiteral("Cache-Control"));
    QStringList parts;
    QString current;
    bool quoted = false;
    // Quotes stay in the part here and are stripped below. For example, private="a, b", max-age=60
    // yields two parts, not three.
    for (const QChar c : text) {
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
        }
        if (c == QLatin1Char(',') && !quoted) {
            parts.append(current);
            current.clear();
        } else {
            current.append(c);
        }
    }
    parts.append(current);
    for (const QString &part : parts) {
        const qsizetype equals = part.indexOf(QLatin1Char('='));
        const QString name = (equals < 0 ? part : part.left(equals)).trimmed().toLower();
        if (name.isEmpty()) {
            continue;
        }
        QString value = equals < 0 ? QString() : part.mid(equals + 1).trimmed();
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) {
            value = value.mid(1, value.size() - 2);
        }
        // The first occurrence wins when a directive repeats.
        if (!directives.contains(name)) {
            directives.insert(name, value);
        }
    }
    return directives;
}

// delta-seconds: digits only; anything else is unreadable.
std::optional<qint64> deltaSeconds(const QString &text) {
    // The cap of 15 digits keeps the later multiplication by 1000 below 10^18, which fits in a
    // qint64. A longer number counts as unreadable.
    static const QRegularExpression digits(QStringLiteral("^\\d{1,15}$"));
    if (!digits.match(text).hasMatch()) {
        return std::nullopt;
    }
    return text.toLongLong();
}

// An unknown name gives index -1 and so month 0, which QDate rejects; parseHttpDate relies on that
// instead of checking here.
int monthNumber(const QString &name) {
    static const QStringList months{QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"),
                                    QStringLiteral("Apr"), QStringLiteral("May"), QStringLiteral("Jun"),
                                    QStringLiteral("Jul"), QStringLiteral("Aug"), QStringLiteral("Sep"),
                                    QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
    return static_cast<int>(months.indexOf(name)) + 1;
}

// An HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime forms) as epoch milliseconds.
std::optional<qint64> parseHttpDate(const QString &raw) {
    // The patterns check only the shape, and the weekday is not compared with the date. Ranges are
    // left to the validity check at the end.
    static const QRegularExpression imf(
        QStringLiteral("^[A-Za-z]{3}, (\\d{2}) ([A-Za-z]{3}) (\\d{4}) (\\d{2}):(\\d{2}):(\\d{2}) GMT$"));
    static const QRegularExpression rfc850(
        QStringLiteral("^[A-Za-z]+, (\\d{2})-([A-Za-z]{3})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2}) GMT$"));
    static const QRegularExpression asctime(
        QStringLiteral("^[A-Za-z]{3} ([A-Za-z]{3}) +(\\d{1,2}) (\\d{2}):(\\d{2}):(\\d{2}) (\\d{4})$"));
    const QString text = raw.trimmed();
    int day = 0;
    int month = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (const auto m = imf.match(text); m.hasMatch()) {
        day = m.captured(1).toInt();
        month = monthNumber(m.captured(2));
        year = m.captured(3).toInt();
        hour = m.captured(4).toInt();
        minute = m.captured(5).toInt();
        second = m.captured(6).toInt();
    } else if (const auto m = rfc850.match(text); m.hasMatch()) {
        day = m.captured(1).toInt();
        month = monthNumber(m.captured(2));
        year = m.captured(3).toInt();
        // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970.
        year += year < 70 ? 2000 : 1900;
        hour = m.captured(4).toInt();
        minute = m.captured(5).toInt();
        second = m.captured(6).toInt();
    } else if (const auto m = asctime.match(text); m.hasMatch()) {
        month = monthNumber(m.captured(1));
        day = m.captured(2).toInt();
        hour = m.captured(3).toInt();
        minute = m.captured(4).toInt();
        second = m.captured(5).toInt();
        year = m.captured(6).toInt();
    } else {
        return std::nullopt;
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    // Catches what the patterns let through, such as 31 Feb, an unknown month or a second of 60.
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    return QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
}

// A missing field and an unreadable one both come back empty; a caller that must tell them apart
// checks contains first, as freshnessLifetime does for Expires.
std::optional<qint64> headerDate(const HttpHeaders &headers, const QString &name) {
    const auto value = headers.value(name);
    return value ? parseHttpDate(*value) : std::nullopt;
}

// How long a stored answer stays fresh, from its own headers; absent when it gives no explicit
// lifetime and no Last-Modified to guess one from.
struct Lifetime {
    qint64 ms = 0;
    // True when max-age or Expires set the lifetime, even to zero; isStorable asks for this with
    // some status codes.
    bool explicitly = false;
};

// Tries max-age, then Expires, then a guess from Last-Modified. The first one present decides,
// even if its value is unreadable.
Lifetime freshnessLifetime(const HttpHeaders &headers, qint64 storedAtMs) {
    const auto directives = cacheDirectives(headers);
    // s-maxage is for shared caches; this one is private.
    if (directives.contains(QStringLiteral("max-age"))) {
        const auto seconds = deltaSeconds(directives.value(QStringLiteral("max-age")));
        // An unreadable or missing number means zero, so the answer is stale at once and Expires
        // is not consulted.
        return {seconds ? *seconds * 1000 : 0, true};
    }
    // Lifetimes are measured from the server's own Date, so a local clock that is off does not
    // distort them: Date 12:00:00 with Expires 12:10:00 gives 600000 ms. The storage time stands
    // in when Date is missing.
    const qint64 dateMs = headerDate(headers, QStringLiteral("Date")).value_or(storedAtMs);
    if (headers.contains(QStringLiteral("Expires"))) {
        // An unreadable Expires ("0", "-1") means already expired.
        const auto expires = headerDate(headers, QStringLiteral("Expires"));
        return {expires ? std::max<qint64>(0, *expires - dateMs) : 0, true};
    }
    if (const auto lastModified = headerDate(headers, QStringLiteral("Last-Modified"))) {
        // The guess is a tenth of the time since the last change: a resource changed ten days
        // before Date stays fresh for one day.
        return {std::max<qint64>(0, dateMs - *lastModified) / 10, false};
    }
    return {};
}

// Adds the age on arrival to the time spent in the store. Date and Age both estimate the age on
// arrival, so the larger one is taken, not their sum: a Date 5 s before storage, an Age of 30 and
// 20 s in the store give 50 s. The clamps to zero keep a clock that runs behind from making the
// age negative.
qint64 currentAgeMs(const MemoryCacheStore::Entry &entry, qint64 now) {
    const HttpHeaders &headers = entry.response.headers;
    qint64 initialAge = 0;
    if (const auto date = headerDate(headers, QStringLiteral("Date"))) {
        initialAge = std::max<qint64>(0, entry.storedAtMs - *date);
    }
    if (const auto age = headers.value(QStringLiteral("Age"))) {
        if (const auto seconds = deltaSeconds(age->trimmed())) {
            initialAge = std::max(initialAge, *seconds * 1000);
        }
    }
    return initialAge + std::max<qint64>(0, now - entry.storedAtMs);
}

// An answer with no-cache may be stored but is never fresh, so it is revalidated before use. The
// comparison is strict, so a lifetime of zero is stale even at age zero.
bool isFresh(const MemoryCacheStore::Entry &entry, qint64 now) {
    if (cacheDirectives(entry.response.headers).contains(QStringLiteral("no-cache"))) {
        return false;
    }
    return freshnessLifetime(entry.response.headers, entry.storedAtMs).ms > currentAgeMs(entry, now);
}

bool requestForbidsStore(const RequestOptions &request) {
    return cacheDirectives(request.headers).contains(QStringLiteral("no-store"));
}

// Such a request skips a fresh entry but still uses its validators, so a 304 can spare the body.
bool requestWantsRevalidation(const RequestOptions &request) {
    if (cacheDirectives(request.headers).contains(QStringLiteral("no-cache"))) {
        return true;
    }
    const auto pragma = request.headers.value(QStringLiteral("Pragma"));
    return pragma && pragma->contains(QStringLiteral("no-cache"), Qt::CaseInsensitive);
}

// A conditional request the caller made itself: its 304 is the caller's to see.
bool hasOwnConditions(const RequestOptions &request) {
    // onRequest lets these requests through unmarked, which also keeps forgetCacheMarks from
    // removing headers that belong to the caller.
    for (const auto *name : {"If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since", "If-Range"}) {
        if (request.headers.contains(QString::fromLatin1(name))) {
            return true;
        }
    }
    return false;
}

QStringList varyNames(const HttpHeaders &headers) {
    QStringList names;
    for (const QString &name : joinedValues(headers, QStringLiteral("Vary")).split(QLatin1Char(','))) {
        if (const QString trimmed = name.trimmed(); !trimmed.isEmpty()) {
            names.append(trimmed);
        }
    }
    return names;
}

bool isStorable(const HttpResponse &response) {
    if (!isGet(response.request) || requestForbidsStore(response.request)) {
        return false;
    }
    const auto directives = cacheDirectives(response.headers);
    // A Vary of * means no later request can be known to match, so keeping the answer would be
    // pointless.
    if (directives.contains(QStringLiteral("no-store")) || varyNames(response.headers).contains(QStringLiteral("*"))) {
        return false;
    }
    switch (response.statusCode) {
    case 200:
        // Kept even without freshness: it may be revalidated, and it answers in place of a failure.
        return true;
    case 203:
    case 204:
    case 300:
    case 301:
        // Only the flag is read, so the time passed in does not affect the result. An explicit
        // lifetime of zero is enough.
        return freshnessLifetime(response.headers, nowMs()).explicitly;
    default:
        return false;
    }
}

// The stored copy keeps no request besides what serving it again depends on: the request
// fields named by Vary and the response type its data was decoded for.
MemoryCacheStore::Entry storedEntry(const HttpResponse &response) {
    MemoryCacheStore::Entry entry;
    entry.response = response;
    // Clearing the request drops its headers, the Authorization value among them, unless Vary
    // names them and the loop below copies them back.
    entry.response.request = RequestOptions();
    entry.response.request.responseType = response.request.responseType;
    for (const QString &name : varyNames(response.headers)) {
        if (const auto value = response.request.headers.value(name)) {
            entry.response.request.headers.set(name, *value);
        }
    }
    entry.storedAtMs = nowMs();
    return entry;
}

// Compares optional values, so a field absent from the stored request matches only a request that
// lacks it too. Values must be identical; without a Vary field every request matches.
bool varyMatches(const MemoryCacheStore::Entry &entry, const RequestOptions &request) {
    const auto names = varyNames(entry.response.headers);
    return std::all_of(names.begin(), names.end(), [&](const QString &name) {
        return entry.response.request.headers.value(name) == request.headers.value(name);
    });
}

QVariant decodeBody(const QByteArray &body, ResponseType type) {
    switch (type) {
    case ResponseType::json: {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(body, &error);
        if (error.error == QJsonParseError::NoError) {
            return document.toVariant();
        }
        // A body that is not valid JSON, an empty one included, is returned as text instead of
        // failing.
        return QString::fromUtf8(body);
    }
    case ResponseType::plain:
        return QString::fromUtf8(body);
    case ResponseType::bytes:
        return body;
    }
    return QString::fromUtf8(body);
}

// Takes back what this cache added to a request, so callers and retries see it as it was made.
void forgetCacheMarks(RequestOptions &request) {
    // The mark proves that both validators came from this cache, since onRequest turns away
    // requests with conditions of their own. Without the mark the headers are left alone.
    if (request.extra.remove(kRevalidatingMark) > 0) {
        request.headers.remove(kIfNoneMatch);
        request.headers.remove(kIfModifiedSince);
    }
    request.extra.remove(kServedMark);
}

// The stored answer as the answer to `request`.
HttpResponse servedAnswer(const MemoryCacheStore::Entry &entry, RequestOptions request) {
    HttpResponse answer = entry.response;
    // Has to be read before the request is replaced, because the stored type lives in the stored
    // request.
    const ResponseType storedType = answer.request.responseType;
    answer.request = std::move(request);
    if (answer.request.responseType != storedType) {
        answer.data = decodeBody(answer.body, answer.request.responseType);
    }
    // Computed from the entry, not from the answer, so the stored Age is counted once and the
    // store keeps its original field. Whole seconds are sent: 50900 ms becomes 50.
    answer.headers.set(QStringLiteral("Age"), QString::number(currentAgeMs(entry, nowMs()) / 1000));
    return answer;
}

// Tells whether a field of a 304 may replace the stored one. The names listed describe the stored
// body or a single connection, so the stored values stay.
bool isEndToEnd(const QString &name) {
    static const QSet<QString> kept{QStringLiteral("content-length"),    QStringLiteral("content-type"),
                                    QStringLiteral("content-encoding"),  QStringLiteral("content-range"),
                                    QStringLiteral("transfer-encoding"), QStringLiteral("connection"),
                                    QStringLiteral("keep-alive")};
    return !kept.contains(name.toLower());
}

} // namespace

ResponseCacheInterceptor::ResponseCacheInterceptor(std::shared_ptr<MemoryCacheStore> store, CacheOptions options)
    : store_(std::move(store)),
      options_(std::move(options)) {}

// The key joins a hash of the Authorization value with an id derived from the full URL, so two
// tokens on one URL get separate entries and the token itself does not appear in the key. The
// method is not part of it, so callers must check for GET first. Adding or removing validators
// leaves the key unchanged, which lets every step find the same entry.
QString ResponseCacheInterceptor::cacheKey(const RequestOptions &options) {
    static const QUuid urlNamespace(QStringLiteral("6ba7b811-9dad-11d1-80b4-00c04fd430c8"));
    const auto authorization = options.headers.value(QStringLiteral("Authorization"));
    const QByteArray identity = authorization ? authorization->toUtf8() : QByteArrayLiteral("anonymous");
    const QByteArray digest = QCryptographicHash::hash(identity, QCryptographicHash::Sha256).toHex();
    const QUuid urlKey = QUuid::createUuidV5(urlNamespace, options.uri().toString(QUrl::FullyEncoded));
    return QString::fromLatin1(digest) + QLatin1Char(':') + urlKey.toString(QUuid::WithoutBraces);
}

std::optional<MemoryCacheStore::Entry> ResponseCacheInterceptor::usableEntry(const RequestOptions &request) const {
    const QString key = cacheKey(request);
    auto entry = store_->get(key);
    if (!entry) {
        return std::nullopt;
    }
    // Counts from the time of storing or of the last 304, not from the end of freshness. The count
    // is compared with milliseconds directly, so maxStale has to be in that unit.
    if (nowMs() - entry->storedAtMs >= options_.maxStale.count()) {
        store_->remove(key);
        return std::nullopt;
    }
    // The entry stays in the store, as it may still match another request.
    if (!varyMatches(*entry, request)) {
        return std::nullopt;
    }
    return entry;
}

// Merges a 304 into the stored entry and returns the result as a full answer. Returns nothing if
// the entry has gone while the request was under way.
std::optional<HttpResponse> ResponseCacheInterceptor::refreshed(const HttpResponse &notModified) {
    // The 304 confirms the stored answer, so its age limit is not checked again here.
    const QString key = cacheKey(notModified.request);
    auto entry = store_->get(key);
    if (!entry) {
        return std::nullopt;
    }
    HttpHeaders &headers = entry->response.headers;
    // The old Age belongs to the earlier exchange. Since the storage time restarts below, keeping
    // it would make the renewed entry look too old when the 304 brings no Age.
    headers.remove(QStringLiteral("Age"));
    QSet<QString> replaced;
    for (const auto &[name, value] : notModified.headers.fields()) {
        if (!isEndToEnd(name)) {
            continue;
        }
        // Only the first field of a name clears the stored ones; later ones are added beside it,
        // so a header split over several fields arrives whole.
        if (!replaced.contains(name.toLower())) {
            replaced.insert(name.toLower());
            headers.remove(name);
        }
        headers.add(name, value);
    }
    entry->storedAtMs = nowMs();
    // The 304 may newly forbid storing. The entry then leaves the store, but its copy still
    // answers this one request.
    if (cacheDirectives(headers).contains(QStringLiteral("no-store"))) {
        store_->remove(key);
    } else {
        store_->set(key, *entry);
    }
    RequestOptions request = notModified.request;
    forgetCacheMarks(request);
    return servedAnswer(*entry, std::move(request));
}

runtime::Task<RequestStep> ResponseCacheInterceptor::onRequest(RequestOptions options) {
    // A retried request comes back with the validators this cache added to its first attempt.
    forgetCacheMarks(options);
    if (!isGet(options) || requestForbidsStore(options) || hasOwnConditions(options)) {
        co_return RequestStep::next(std::move(options));
    }
    const auto entry = usableEntry(options);
    if (!entry) {
        co_return RequestStep::next(std::move(options));
    }
    // The served mark goes on a copy of the request, and callFollowing sends the answer through
    // the answer steps, where onResponse looks for that mark.
    if (isFresh(*entry, nowMs()) && !requestWantsRevalidation(options)) {
        RequestOptions request = options;
        request.extra.insert(kServedMark, true);
        co_return RequestStep::resolve(servedAnswer(*entry, std::move(request)), /*callFollowing=*/true);
    }
    const HttpHeaders &stored = entry->response.headers;
    bool validated = false;
    if (const auto etag = stored.value(QStringLiteral("ETag"))) {
        options.headers.set(kIfNoneMatch, *etag);
        validated = true;
    }
    if (const auto lastModified = stored.value(QStringLiteral("Last-Modified"))) {
        options.headers.set(kIfModifiedSince, *lastModified);
        validated = true;
    }
    // Without a validator the request goes out as an ordinary one, and a storable answer to it
    // replaces the entry.
    if (validated) {
        options.extra.insert(kRevalidatingMark, true);
    }
    co_return RequestStep::next(std::move(options));
}

runtime::Task<ResponseStep> ResponseCacheInterceptor::onResponse(HttpResponse response) {
    if (!isGet(response.request)) {
        co_return ResponseStep::next(std::move(response));
    }
    // Storing this answer again would restart its storage time, and with it the maxStale limit.
    if (response.request.extra.remove(kServedMark) > 0) {
        // Our own answer from the store passing the answer steps: it is already stored.
        co_return ResponseStep::next(std::move(response));
    }
    // The mark separates our own revalidation from a 304 to the caller's conditions, which must
    // reach the caller. If the entry has vanished, the 304 is passed on as it is.
    if (response.statusCode == 304 && response.request.extra.contains(kRevalidatingMark)) {
        if (auto answer = refreshed(response)) {
            co_return ResponseStep::next(std::move(*answer));
        }
    }
    // Must come after the check above, which needs the mark, and before the answer is handed on.
    forgetCacheMarks(response.request);
    if (isStorable(response)) {
        store_->set(cacheKey(response.request), storedEntry(response));
    }
    co_return ResponseStep::next(std::move(response));
}

// Turns a failed GET into a success where the store can stand in for it. Cancelled requests pass
// through, since the caller no longer wants an answer.
runtime::Task<ErrorStep> ResponseCacheInterceptor::onError(HttpClientError error) {
    if (error.kind() == HttpErrorKind::cancel || !isGet(error.request())) {
        co_return ErrorStep::next(std::move(error));
    }
    const auto &response = error.response();
    // A status rule that rejects 304 turns our revalidation into a failure; it is still a match.
    if (response && response->statusCode == 304 && error.request().extra.contains(kRevalidatingMark)) {
        if (auto answer = refreshed(*response)) {
            co_return ErrorStep::resolve(std::move(*answer));
        }
    }
    // Works on a copy, so the error keeps its request if no stored answer is found.
    RequestOptions request = error.request();
    forgetCacheMarks(request);
    // A rejected certificate is no outage: answering it from the store would hide it.
    const bool fallback = response ? options_.hitCacheOnErrorCodes.contains(response->statusCode)
                                   : error.kind() != HttpErrorKind::badCertificate;
    if (fallback && !requestForbidsStore(request)) {
        // Freshness is not asked for here: a stale entry will do as long as it is within maxStale
        // and its Vary fields match.
        if (const auto entry = usableEntry(request)) {
            co_return ErrorStep::resolve(servedAnswer(*entry, std::move(request)));
        }
    }
    forgetCacheMarks(error.request());
    co_return ErrorStep::next(std::move(error));
}

} // namespace velmor
