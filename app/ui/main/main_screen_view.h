#pragma once

#include "services/update/update_banner_model.h"
#include "ui/common/entrance_effect.h"
#include "ui/main/main_tabs.h"

#include <QWidget>

#include <functional>
#include <memory>

class QStackedWidget;

namespace velmor {

class EmailConfirmationBanner;
class MacDirectUpdateBanner;
class VelmorHeader;
class VelmorSidebar;

// The main screen's layout, top to bottom: the header, the e-mail and update banners, then the
// rail beside the three tabs (all kept alive in one stack, the current one shown).
class MainScreenView : public QWidget {
    Q_OBJECT
public:
    enum Tab { dashboard = 0, servers = 1, settings = 2 };

    // Makes the page of tab `index`. A frame with no session above it (a screenshot) passes its
    // own; the tabs' screens otherwise.
    using TabMaker = std::function<QWidget *(int index, QWidget *parent)>;

    MainScreenView(std::shared_ptr<MacDirectUpdateBannerModel> updates, const DashboardTabHooks &dashboardHooks,
                   const ServersTabHooks &serversHooks, QWidget *parent = nullptr, TabMaker makeTab = {});

    int currentTab() const;
    // Shows tab `index` (0 to 2) and marks it in the rail.
    void showTab(int index);
    // The theme both toggles offer to leave.
    void setDark(bool dark);

    VelmorHeader *header() const { return header_; }
    VelmorSidebar *rail() const { return rail_; }
    EmailConfirmationBanner *emailBanner() const { return emailBanner_; }
    MacDirectUpdateBanner *updateBanner() const { return updateBanner_; }
    QWidget *tab(int index) const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    // The first showing fades in and slides a little from the end side.
    void enter();

    VelmorHeader *header_;
    EmailConfirmationBanner *emailBanner_;
    MacDirectUpdateBanner *updateBanner_;
    VelmorSidebar *rail_;
    QStackedWidget *tabs_;
    bool entered_ = false;
};

} // namespace velmor
