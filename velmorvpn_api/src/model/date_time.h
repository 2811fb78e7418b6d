#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace velmor::api {

// An instant to the microsecond, held either in UTC or in local time (QDateTime stops at the
// millisecond, and the backend's timestamps carry microseconds).
class DateTime {
public:
    DateTime() = default;
    DateTime(qint64 microsecondsSinceEpoch, bool isUtc)
        : microsecondsSinceEpoch_(microsecondsSinceEpoch),
          isUtc_(isUtc) {}

    // An ISO-8601 date, or date and time with an optional fraction of a second and an optional
    // zone designator (Z or an offset). With a zone the value is held in UTC, without one in
    // local time. Empty when the text is no such date.
    static std::optional<DateTime> parse(const QString &text);
    // UTC for a UTC or offset value, local time otherwise; the microseconds are zero.
    static DateTime fromQDateTime(const QDateTime &value);

    qint64 microsecondsSinceEpoch() const { return microsecondsSinceEpoch_; }
    bool isUtc() const { return isUtc_; }
    // The same instant to the millisecond, in UTC or local time.
    QDateTime toQDateTime() const;
    // "yyyy-MM-ddTHH:mm:ss.mmm", three more digits when the microseconds are not zero, and "Z"
    // for a UTC value.
    QString toIso8601String() const;

    bool operator==(const DateTime &) const = default;

private:
    qint64 microsecondsSinceEpoch_ = 0;
    bool isUtc_ = true;
};

size_t qHash(const DateTime &value, size_t seed = 0);

} // namespace velmor::api
