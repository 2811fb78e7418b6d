#include "main_screen_pages.h"
#include "tab_placeholder.h"

#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "ui/main/first_run_dialogs.h"
#include "ui/main/main_banners.h"
#include "ui/main/main_screen_view.h"
#include "ui/main/main_tabs.h"
#include "ui/object_names.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>

namespace velmor::screenshots {

namespace {

struct Banners {
    bool email = false;
    bool update = false;
};

// The layout as the screen binds it, fed with a signed-in user's values.
std::unique_ptr<QWidget> mainScreen(QSize size, Banners banners) {
    auto root = std::make_unique<QWidget>();
    root->resize(size);
    auto *column = new QVBoxLayout(root.get());
    column->setContentsMargins(0, 0, 0, 0);
    const std::optional<MacDirectRelease> release =
        banners.update ? std::optional(MacDirectRelease{2, 4, 0, 17}) : std::nullopt;
    auto model = std::make_shared<MacDirectUpdateBannerModel>(
        [release]() -> runtime::Task<std::optional<MacDirectRelease>> { co_return release; });
    // The tabs as pages naming themselves: their screens need a session, and this shows the frame.
    const auto placeholderTab = [](int index, QWidget *parent) {
        switch (index) {
        case MainScreenView::dashboard:
            return makeTabPlaceholder(object_names::kDashboardTab,
                                      [] { return AppLocalizations::of()->navDashboard(); }, parent);
        case MainScreenView::servers:
            return makeTabPlaceholder(object_names::kServersTab, [] { return AppLocalizations::of()->navServers(); },
                                      parent);
        default:
            return makeTabPlaceholder(object_names::kSettingsTab,
                                      [] { return AppLocalizations::of()->navSettings(); }, parent);
        }
    };
    auto *view = new MainScreenView(model, {}, {}, root.get(), placeholderTab);
    column->addWidget(view);
    view->setDark(design::VelmorTheme::current().colors.dark);
    if (banners.email) {
        view->emailBanner()->setEmail(QStringLiteral("alex.morgan@example.com"));
    }
    QElapsedTimer waited;
    waited.start();
    while (banners.update && !view->updateBanner()->shownRelease() && waited.elapsed() < 2000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return root;
}

std::unique_ptr<QWidget> withPrompt(QSize size, PromptCard *card) {
    auto root = mainScreen(size, {});
    auto *host = new OverlayHost(root.get());
    (void)host->open(card);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    return root;
}

} // namespace

std::unique_ptr<QWidget> makeMainScreen(QSize size) {
    return mainScreen(size, {});
}

std::unique_ptr<QWidget> makeMainScreenEmailBanner(QSize size) {
    return mainScreen(size, {.email = true});
}

std::unique_ptr<QWidget> makeMainScreenUpdateBanner(QSize size) {
    return mainScreen(size, {.update = true});
}

std::unique_ptr<QWidget> makeMainScreenBothBanners(QSize size) {
    return mainScreen(size, {.email = true, .update = true});
}

std::unique_ptr<QWidget> makeMainScreenKeepInTray(QSize size) {
    return withPrompt(size, makeKeepInTrayDialog());
}

std::unique_ptr<QWidget> makeMainScreenUsageNotice(QSize size) {
    return withPrompt(size, makeUsageStatisticsNotice());
}

} // namespace velmor::screenshots
