/*
 * Stores each reported exception as text straight away, so tests compare plain strings in call
 * order.
 */
#include "testing/recording_reporter.h"

#include "runtime/errors.h"

namespace velmor::testing {

void RecordingReporter::reportError(std::exception_ptr error, const QString &context, bool fatal) {
    reports.push_back({runtime::describeException(error), context, fatal});
}

} // namespace velmor::testing
