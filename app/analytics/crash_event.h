#pragma once

#include "runtime/reporting.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace velmor {

// A breadcrumb as the crash-report service keeps it: the runtime's breadcrumb with the UTC
// time it was added.
struct CrashBreadcrumb {
    QString message;
    QString category;
    QVariantMap data; // values: texts, numbers, flags, nested maps and lists
    runtime::BreadcrumbLevel level = runtime::BreadcrumbLevel::info;
    QDateTime timestamp; // UTC

    bool operator==(const CrashBreadcrumb &) const = default;
};

struct CrashException {
    QString type;                 // e.g. the exception's class
    std::optional<QString> value; // its text
    std::optional<QString> stackTrace;

    bool operator==(const CrashException &) const = default;
};

enum class CrashLevel { info, warning, error, fatal };

// One event for the crash-report service.
struct CrashEvent {
    QString eventId;     // 32 lower-case hex digits
    QDateTime timestamp; // UTC
    CrashLevel level = CrashLevel::error;
    QString environment;
    QString release;
    std::optional<QString> message;
    QList<CrashException> exceptions;
    QList<CrashBreadcrumb> breadcrumbs;
    QMap<QString, QString> tags;
    QVariantMap extra;

    bool operator==(const CrashEvent &) const = default;
};

} // namespace velmor
