#pragma once

#include "analytics/crash_event.h"

#include <optional>

namespace velmor {

// The crash-report service's before-breadcrumb hook: the message is sanitised and the data
// cleaned entry by entry (values under sensitive keys become "***"). Nothing in, nothing out.
std::optional<CrashBreadcrumb> scrubBreadcrumb(std::optional<CrashBreadcrumb> breadcrumb);

// The before-send hook: cleans the exception texts, the message, the breadcrumbs, the tags and
// the extra values; everything else is sent as it is.
CrashEvent scrubEvent(CrashEvent event);

} // namespace velmor
