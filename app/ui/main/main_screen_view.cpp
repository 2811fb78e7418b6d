/*
 * Builds the main screen's widgets once and animates their first showing. After that, showTab()
 * keeps the tab stack and the rail on the same index, and setDark() keeps the header and the rail
 * on the same look. The banner area watches its banners and hides itself while none is shown. The
 * entrance is drawn through a graphics effect, so the widget keeps its place in its parent's
 * layout throughout.
 */
#include "ui/main/main_screen_view.h"

#include "design/metrics.h"
#include "ui/common/release_error_fallback.h"
#include "ui/main/main_banners.h"
#include "ui/main/velmor_sidebar.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <chrono>
#include <functional>

namespace velmor {

using design::Spacing;

namespace {

constexpr std::chrono::milliseconds kEntrance{350};
// How far from its place the layout starts, as a share of its width.
constexpr double kEntranceOffset = 0.03;

// Holds the banners, and shows only while one of them does.
class BannerArea final : public QWidget {
public:
    explicit BannerArea(QWidget *parent) : QWidget(parent) {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(Spacing::xxl, Spacing::m, Spacing::xxl, Spacing::m);
        column->setSpacing(Spacing::m);
    }

    // Calls follow() at once, because a banner that was hidden before it was added sends no
    // further event about it.
    void add(QWidget *banner) {
        layout()->addWidget(banner);
        banner->installEventFilter(this);
        follow();
    }

protected:
    // These two events reach a banner even while the area around it is hidden. A plain Show would
    // not, so an area once hidden could not come back.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) {
            follow();
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    // Asks isHidden(), the banner's own flag. isVisible() is false for a child of a hidden area
    // and would keep the area hidden for good.
    void follow() {
        bool any = false;
        for (int i = 0; i < layout()->count(); ++i) {
            QWidget *banner = layout()->itemAt(i)->widget();
            any = any || (banner && !banner->isHidden());
        }
        setVisible(any);
    }
};

} // namespace

MainScreenView::MainScreenView(std::shared_ptr<MacDirectUpdateBannerModel> updates,
                               const DashboardTabHooks &dashboardHooks, const ServersTabHooks &serversHooks,
                               QWidget *parent, TabMaker makeTab)
    : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kMainScreen));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Made in focus order: header, banners, rail, then the tab's content.
    header_ = new VelmorHeader(this);
    column->addWidget(header_);
    // The banners take their outer spacing from here and, with nothing to say, no space at all.
    auto *banners = new BannerArea(this);
    emailBanner_ = new EmailConfirmationBanner(banners);
    updateBanner_ = new MacDirectUpdateBanner(std::move(updates), banners);
    banners->add(emailBanner_);
    banners->add(updateBanner_);
    column->addWidget(banners);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    rail_ = new VelmorSidebar(true, this);
    tabs_ = new QStackedWidget(this);
    const QString tabNames[] = {QStringLiteral("the dashboard tab"), QStringLiteral("the servers tab"),
                                QStringLiteral("the settings tab")};
    tabs_->setObjectName(QString::fromLatin1(object_names::kMainTabs));
    // A tab that fails to build shows the fallback in its place; the rail and the other tabs stay.
    const auto addTab = [this](const std::function<QWidget *()> &build, const QString &what) {
        tabs_->addWidget(build_failure::guard(build, what));
    };
    // Tabs are added in the order of the Tab values, because one number stands for the name, the
    // page and the rail item.
    if (makeTab) {
        for (int index : {dashboard, servers, settings}) {
            addTab([&] { return makeTab(index, tabs_); }, tabNames[index]);
        }
    } else {
        addTab([&] { return makeDashboardTab(dashboardHooks, tabs_); }, tabNames[dashboard]);
        addTab([&] { return makeServersTab(serversHooks, tabs_); }, tabNames[servers]);
        addTab([&] { return makeSettingsTab(tabs_); }, tabNames[settings]);
    }
    row->addWidget(rail_);
    row->addWidget(tabs_, 1);
    column->addLayout(row, 1);
    showTab(dashboard);
}

int MainScreenView::currentTab() const {
    return tabs_->currentIndex();
}

// Expects 0 to 2 and does not check; MainScreen::switchTab() does.
void MainScreenView::showTab(int index) {
    tabs_->setCurrentIndex(index);
    rail_->setSelectedIndex(index);
}

void MainScreenView::setDark(bool dark) {
    header_->setDark(dark);
    rail_->setDark(dark);
}

QWidget *MainScreenView::tab(int index) const {
    return tabs_->widget(index);
}

void MainScreenView::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // A widget can be shown many times, but the entrance runs on the first showing only.
    if (!entered_) {
        entered_ = true;
        enter();
    }
}

void MainScreenView::enter() {
    const auto duration = design::motionDuration(kEntrance);
    // With no duration, no effect is set and the layout stands in place at once.
    if (duration.count() <= 0) {
        return;
    }
    auto *look = new EntranceEffect(this);
    setGraphicsEffect(look);
    auto *entrance = new QVariantAnimation(this);
    entrance->setDuration(int(duration.count()));
    entrance->setEasingCurve(QEasingCurve::OutCubic);
    entrance->setStartValue(0.0);
    entrance->setEndValue(1.0);
    // From the right in left-to-right text, from the left in right-to-left text.
    const int side = layoutDirection() == Qt::RightToLeft ? -1 : 1;
    const auto follow = [this, look, side](qreal t) {
        // At a width of 1000 the layout is drawn 30 pixels aside for t = 0, 15 for t = 0.5 and
        // none for t = 1. The width is read at each step, so a resize on the way is followed.
        look->setLook(t, side * int((1 - t) * kEntranceOffset * width()));
    };
    follow(0);
    connect(entrance, &QVariantAnimation::valueChanged, look,
            [follow](const QVariant &value) { follow(value.toReal()); });
    // Setting null deletes the effect, which also ends the connection that feeds it.
    connect(entrance, &QVariantAnimation::finished, this, [this] { setGraphicsEffect(nullptr); });
    entrance->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace velmor
