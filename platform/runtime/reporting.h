#pragma once

#include <QString>
#include <QVariantMap>

#include <exception>

namespace velmor::runtime {

enum class BreadcrumbLevel { info, warning, error };

struct Breadcrumb {
    QString category; // "app.init", "settings", "api", "vpn.service", ...
    BreadcrumbLevel level = BreadcrumbLevel::info;
    QString message;
    QVariantMap data;
};

// Where breadcrumbs and error reports go. The process installs its sinks once at start;
// everything else reports through reporter().
class ErrorReporter {
public:
    virtual ~ErrorReporter() = default;
    virtual void addBreadcrumb(const Breadcrumb &breadcrumb) = 0;
    // `context` says where the error escaped (a detached task, a listener, a timer).
    virtual void reportError(std::exception_ptr error, const QString &context, bool fatal = false) = 0;
};

ErrorReporter &reporter();
// Installs `sink` (not owned) as the process's reporter; nullptr restores the default,
// which prints only where an error escaped, never its text (it may hold secrets).
void setReporter(ErrorReporter *sink);

// Reports an exception that escaped a detached task or callback.
void reportUnhandled(std::exception_ptr error, const QString &context);

} // namespace velmor::runtime
