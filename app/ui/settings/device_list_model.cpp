/*
 * Turns the backend's JSON answer into device rows and works out the words a row shows. Reading is
 * tolerant: text or a date that cannot be used becomes an empty optional, and the title and label
 * functions later replace that gap with fallback wording. Dates pass through one strict parser and
 * are then compared as calendar days. LoadSequence is separate from the rows: it compares load
 * numbers so that late answers can be turned away.
 */
#include "ui/settings/device_list_model.h"

#include "l10n/app_localizations.h"
#include "services/device_identity_service.h"
#include "ui/common/outside_text.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <memory>
#include <vector>

namespace velmor {

namespace {

constexpr int kTitleIdLength = 12;

// An empty string still counts as text here; only a missing, null or non-string member gives none.
std::optional<QString> textAt(const QJsonObject &object, const char *key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString()) {
        return value.toString();
    }
    return std::nullopt;
}

// A number with a fraction, such as 2.5, also gives the fallback, because toInteger accepts whole
// values only.
qint64 integerAt(const QJsonObject &object, const char *key, qint64 fallback) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isDouble()) {
        return value.toInteger(fallback);
    }
    return fallback;
}

bool hasName(const DeviceRow &row) {
    return row.name && !row.name->trimmed().isEmpty();
}

// Both sides hold UTF-16, so the units are copied as they are. The length is passed because
// getBuffer() promises no terminating zero.
QString fromIcu(const icu::UnicodeString &text) {
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

} // namespace

DeviceListing readDeviceListing(const QJsonObject &answer) {
    DeviceListing listing;
    for (const QJsonValue &entry : answer.value(QStringLiteral("devices")).toArray()) {
        const QJsonObject device = entry.toObject();
        DeviceRow row;
        row.id = textAt(device, "device_uuid");
        row.name = textAt(device, "device_name");
        row.peerCount = integerAt(device, "peer_count", 0);
        row.lastUsedOn = parseLastUsedOn(device.value(QStringLiteral("last_used_on")));
        listing.devices << row;
    }
    listing.count = integerAt(answer, "count", 0);
    listing.limit = integerAt(answer, "limit", DeviceListing::kDefaultLimit);
    return listing;
}

std::optional<QDate> parseLastUsedOn(const QJsonValue &value) {
    if (!value.isString()) {
        return std::nullopt;
    }
    // \z refuses a trailing newline, which $ would let through. The pattern checks the shape only:
    // "2023-02-29" matches it and is turned away by isValid() below.
    static const QRegularExpression pattern(QStringLiteral("\\A([0-9]{4})-([0-9]{2})-([0-9]{2})\\z"));
    const auto match = pattern.match(value.toString());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    if (!date.isValid()) {
        return std::nullopt;
    }
    return date;
}

QString deviceLastUsedLabel(const AppLocalizations &catalogue, const QString &localeTag,
                            const std::optional<QDate> &lastUsed, const QDateTime &now) {
    if (!lastUsed) {
        return catalogue.deviceNotUsedYet();
    }
    // The moment is made local before its date is taken. With a last use on 10 May and a clock at
    // 23:30 UTC on 10 May, a UTC+2 zone is already on 11 May, so days is 1.
    const qint64 days = lastUsed->daysTo(now.toLocalTime().date());
    if (days < 1) {
        return catalogue.deviceLastUsedToday();
    }
    if (days == 1) {
        return catalogue.deviceLastUsedYesterday();
    }
    return catalogue.deviceLastUsedOn(formatMediumDate(*lastUsed, localeTag));
}

QString formatMediumDate(const QDate &date, const QString &localeTag) {
    icu::Locale locale(localeTag.toUtf8().constData());
    UErrorCode status = U_ZERO_ERROR;
    // Counts are written in plain digits in every language; a date on the same line matches them.
    locale.setKeywordValue("numbers", "latn", status);
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    // ICU calls do nothing once status holds a failure, so this one check covers the keyword and
    // the generator. Warnings, such as a locale falling back, do not count as failures.
    if (U_FAILURE(status) || !generator) {
        return date.toString(Qt::ISODate);
    }
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(u"yMMMd"), status);
    icu::SimpleDateFormat format(pattern, locale, status);
    if (U_FAILURE(status)) {
        return date.toString(Qt::ISODate);
    }
    // The date is a calendar day: formatted at its UTC midnight in UTC, it stays that day.
    format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString(u"Etc/UTC")));
    const UDate when = double(QDateTime(date, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch());
    icu::UnicodeString text;
    format.format(when, text);
    return fromIcu(text);
}

QString deviceTitle(const DeviceRow &row, const QString &unknownId) {
    if (hasName(row)) {
        return row.name->trimmed();
    }
    const QString id = row.id.value_or(unknownId);
    // An id of exactly 12 characters stays whole; "0a1b2c3d-4e5f" has 13 and becomes
    // "0a1b2c3d-4e5…".
    if (id.size() <= kTitleIdLength) {
        return id;
    }
    return id.left(kTitleIdLength) + QStringLiteral("…");
}

QString shownDeviceTitle(const DeviceRow &row, const QString &unknownId) {
    QString shown = isolatedOutsideText(deviceTitle(row, unknownId));
    // An id reads left to right in every language; a first-strong isolate leaves its cut and
    // ellipsis to the right-to-left line around it.
    if (!hasName(row) && row.id && !shown.isEmpty()) {
        // Overwrites the opening mark, which must stand at index 0, instead of adding a second one
        // that nothing would close.
        shown[0] = QChar(kLeftToRightIsolate);
    }
    return shown;
}

std::optional<QString> thisDeviceId(const QList<DeviceRow> &rows, const DeviceIdentity *identity, bool adopted) {
    if (!identity) {
        return std::nullopt;
    }
    std::vector<std::optional<QString>> ids;
    ids.reserve(std::size_t(rows.size()));
    for (const DeviceRow &row : rows) {
        // Rows without an id keep their place as empty entries, so positions match those in rows.
        ids.push_back(row.id);
    }
    return identity->listedIdIn(ids, adopted);
}

bool isThisDevice(const DeviceRow &row, const std::optional<QString> &thisId) {
    // Only the row's id is normalised, so thisId must already be trimmed and in lower case to
    // match.
    return thisId && row.id && row.id->trimmed().toLower() == *thisId;
}

bool LoadSequence::accept(int number) {
    // If load 2 has shown, shown_ is 2 and a late answer from load 1 is refused, as is a second
    // one from load 2.
    if (number <= shown_) {
        return false;
    }
    shown_ = number;
    return true;
}

void LoadSequence::end(int number) {
    // Keeps the highest number, so an older load that ends last cannot move the mark back and make
    // loading() true again.
    if (number > finishedNewest_) {
        finishedNewest_ = number;
    }
}

} // namespace velmor
