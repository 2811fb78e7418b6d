#pragma once

#include "analytics/crash_recorder.h"
#include "analytics/crash_report_client.h"
#include "runtime/reporting.h"

#include <QString>

#include <exception>

namespace velmor {

// The program's one entry for reporting an error: it goes to the crash recorder on this
// machine and to the crash-report service. Nothing here throws into its caller, and nothing
// waits for the service: captures run in the background.
class Crashlytics {
public:
    static Crashlytics &instance();

    // The services reports go to (not owned; either may be null). Until they are set, reports
    // are dropped. Start-up sets them once both services have started.
    void attach(CrashRecorder *recorder, CrashReportClient *client);

    // Records the error as non-fatal, then captures it in the crash-report service.
    void error(std::exception_ptr error, const QString &stackTrace = {});
    void error(const QString &error, const QString &stackTrace = {});
    // Captures the error in the crash-report service only (not the recorder), at `level`, with
    // tags and extra values of its own.
    void report(std::exception_ptr error, CrashLevel level, QMap<QString, QString> tags, QVariantMap extra);
    // The toolkit's framework-error hook: the recorder's framework record, then a capture of
    // the details' exception with their stack.
    void errorFramework(const FrameworkErrorDetails &details);
    // The hook for errors that nothing caught: recorded as fatal and captured. Always answers
    // true (handled), so such an error never ends the process. `context` says where it escaped.
    bool handleUncaughtError(std::exception_ptr error, const QString &stackTrace = {}, const QString &context = {});
    // To the crash-report service's breadcrumbs.
    void addBreadcrumb(const runtime::Breadcrumb &breadcrumb);

private:
    Crashlytics() = default;
    void capture(CrashEvent event);

    CrashRecorder *recorder_ = nullptr;
    CrashReportClient *client_ = nullptr;
};

// Sends the fatal-signal records earlier runs left (the process could not send them as it died)
// to the crash-report service, oldest first. Each is marked reported once the service took it,
// so no later start sends it again; the first failed send leaves it and the rest for the next
// start. Answers how many were sent; never throws.
runtime::Task<int> reportEarlierCrashes(CrashRecorder &recorder, CrashReportClient &client);

// The process's reporting sink once crash reporting runs: breadcrumbs go to the crash-report
// service, errors that escaped a task, timer or listener to the uncaught-error hook.
// Installing it (runtime::setReporter) is start-up's job.
class CrashReportingSink final : public runtime::ErrorReporter {
public:
    explicit CrashReportingSink(Crashlytics &crashlytics = Crashlytics::instance()) : crashlytics_(crashlytics) {}

    void addBreadcrumb(const runtime::Breadcrumb &breadcrumb) override;
    void reportError(std::exception_ptr error, const QString &context, bool fatal) override;

private:
    Crashlytics &crashlytics_;
};

} // namespace velmor
