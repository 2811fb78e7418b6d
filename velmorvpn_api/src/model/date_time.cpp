#include "model/date_time.h"

#include <QHash>
#include <QRegularExpression>
#include <QTimeZone>

namespace velmor::api {

namespace {

qint64 floorDiv(qint64 value, qint64 divisor) {
    qint64 quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) {
        --quotient;
    }
    return quotient;
}

const QRegularExpression &isoPattern() {
    // Date, then optionally a time (T or a blank) with an optional fraction and zone; the
    // separators of the basic form may be left out.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d))"
        R"((?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?\z)"));
    return pattern;
}

} // namespace

std::optional<DateTime> DateTime::parse(const QString &text) {
    const QRegularExpressionMatch match = isoPattern().match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const auto number = [&match](int group) { return match.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    const QTime time(number(4), number(5), number(6));
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    // Up to six digits of the fraction count; further ones are dropped.
    const QString fraction = match.captured(7).left(6).leftJustified(6, QLatin1Char('0'));
    const qint64 fractionMicros = fraction.toLongLong();

    const bool hasZone = !match.captured(8).isEmpty();
    qint64 epochMs = 0;
    if (hasZone) {
        epochMs = QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
        if (!match.captured(9).isEmpty()) {
            if (number(10) > 23 || number(11) > 59) {
                return std::nullopt;
            }
            const qint64 offsetMs = (number(10) * 60 + number(11)) * 60 * qint64(1000);
            epochMs -= match.captured(9) == QLatin1String("-") ? -offsetMs : offsetMs;
        }
    } else {
        const QDateTime local(date, time, Qt::LocalTime);
        if (!local.isValid()) {
            return std::nullopt;
        }
        epochMs = local.toMSecsSinceEpoch();
    }
    return DateTime(epochMs * 1000 + fractionMicros, hasZone);
}

DateTime DateTime::fromQDateTime(const QDateTime &value) {
    return DateTime(value.toMSecsSinceEpoch() * 1000, value.timeSpec() != Qt::LocalTime);
}

QDateTime DateTime::toQDateTime() const {
    return QDateTime::fromMSecsSinceEpoch(floorDiv(microsecondsSinceEpoch_, 1000), isUtc_ ? Qt::UTC : Qt::LocalTime);
}

QString DateTime::toIso8601String() const {
    const qint64 millis = floorDiv(microsecondsSinceEpoch_, 1000);
    const qint64 micros = microsecondsSinceEpoch_ - millis * 1000;
    const QDateTime value = QDateTime::fromMSecsSinceEpoch(millis, isUtc_ ? Qt::UTC : Qt::LocalTime);
    const QDate date = value.date();
    const QTime time = value.time();
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    const int year = date.year();
    QString text = (year < 0 ? QStringLiteral("-") : QString()) +
                   QStringLiteral("%1").arg(std::abs(year), 4, 10, QLatin1Char('0')) + QLatin1Char('-') +
                   two(date.month()) + QLatin1Char('-') + two(date.day()) + QLatin1Char('T') + two(time.hour()) +
                   QLatin1Char(':') + two(time.minute()) + QLatin1Char(':') + two(time.second()) + QLatin1Char('.') +
                   QStringLiteral("%1").arg(time.msec(), 3, 10, QLatin1Char('0'));
    if (micros != 0) {
        text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    }
    if (isUtc_) {
        text += QLatin1Char('Z');
    }
    return text;
}

size_t qHash(const DateTime &value, size_t seed) {
    return ::qHash(value.microsecondsSinceEpoch(), seed) ^ (value.isUtc() ? 0x9e37u : 0u);
}

} // namespace velmor::api
