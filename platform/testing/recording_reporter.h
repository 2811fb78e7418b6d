#pragma once

#include "runtime/reporting.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace velmor::testing {

// Records breadcrumbs and error reports, installed as the process's reporter while it lives.
class RecordingReporter final : public runtime::ErrorReporter {
public:
    struct Report {
        QString error; // the exception's text
        QString context;
        bool fatal = false;
    };

    RecordingReporter() { runtime::setReporter(this); }
    ~RecordingReporter() override { runtime::setReporter(nullptr); }
    RecordingReporter(const RecordingReporter &) = delete;
    RecordingReporter &operator=(const RecordingReporter &) = delete;

    void addBreadcrumb(const runtime::Breadcrumb &breadcrumb) override { breadcrumbs.push_back(breadcrumb); }
    void reportError(std::exception_ptr error, const QString &context, bool fatal) override;

    std::vector<runtime::Breadcrumb> breadcrumbs;
    std::vector<Report> reports;
};

} // namespace velmor::testing
