#pragma once

// The registered devices as the account panels show them: the backend's list read leniently,
// each row's title and "last used" line, and which of several overlapping loads may show.
// No widgets here.

#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace velmor {

class AppLocalizations;
class DeviceIdentity;

struct DeviceRow {
    std::optional<QString> id; // "device_uuid"
    std::optional<QString> name;
    qint64 peerCount = 0;
    std::optional<QDate> lastUsedOn;
};

struct DeviceListing {
    static constexpr qint64 kDefaultLimit = 10;

    QList<DeviceRow> devices;
    qint64 count = 0;
    qint64 limit = kDefaultLimit;
};

// The list as the backend answers it; absent or mistyped members take their defaults.
DeviceListing readDeviceListing(const QJsonObject &answer);

// A calendar date written exactly as four-digit year, two-digit month and day ("2024-02-29");
// none for anything else, a date that does not exist included.
std::optional<QDate> parseLastUsedOn(const QJsonValue &value);

// "Last used: Today" for a date not before today (the local calendar date of `now`),
// "Yesterday" for the day before, else the date in the medium form of `localeTag`; "Not used
// yet" without a date.
QString deviceLastUsedLabel(const AppLocalizations &catalogue, const QString &localeTag,
                            const std::optional<QDate> &lastUsed, const QDateTime &now);

// A date with year, abbreviated month and day in the order and words of `localeTag` (ICU's
// "yMMMd" pattern of that locale).
QString formatMediumDate(const QDate &date, const QString &localeTag);

// The row's title: its name when not blank, else its id, cut to 12 characters and "…".
QString deviceTitle(const DeviceRow &row, const QString &unknownId);
// The title as a row shows it: isolated from the text around it; an id as a left-to-right run.
QString shownDeviceTitle(const DeviceRow &row, const QString &unknownId);

// Which row is this device, by `identity`'s listed id; none without an identity.
std::optional<QString> thisDeviceId(const QList<DeviceRow> &rows, const DeviceIdentity *identity, bool adopted);
bool isThisDevice(const DeviceRow &row, const std::optional<QString> &thisId);

// Numbers overlapping loads: an answer shows only when no later-started load has shown yet, so
// an older answer never replaces a newer list. The spinner belongs to the newest load.
class LoadSequence {
public:
    // A new load's number.
    int begin() { return ++started_; }
    // The answer of load `number` arrived: whether it may replace what is shown.
    bool accept(int number);
    // Load `number` ended (answered or failed).
    void end(int number);
    // A load whose answer may still show is running.
    bool loading() const { return finishedNewest_ < started_; }

private:
    int started_ = 0;
    int shown_ = 0;
    int finishedNewest_ = 0;
};

} // namespace velmor
