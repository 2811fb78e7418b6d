// The dashboard tab until its screen is built: its name, nothing else.

#include "l10n/app_localizations.h"
#include "ui/main/main_tabs.h"
#include "ui/object_names.h"

namespace velmor {

QWidget *makeDashboardTab(const DashboardTabHooks &, QWidget *parent) {
    return makeTabPlaceholder(object_names::kDashboardTab, [] { return AppLocalizations::of()->navDashboard(); }, parent);
}

} // namespace velmor
