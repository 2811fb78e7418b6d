#include "shell_pages.h"

#include "config/environment_controller.h"
#include "l10n/app_localizations.h"
#include "l10n/locale_resolution.h"
#include "runtime/errors.h"
#include "shell/environment_host.h"
#include "shell/splash.h"
#include "ui/common/localization_root.h"
#include "ui/common/route_pages.h"
#include "ui/object_names.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace velmor::screenshots {

namespace {

std::unique_ptr<QWidget> sized(std::unique_ptr<QWidget> page, QSize size) {
    page->resize(size);
    return page;
}

} // namespace

std::unique_ptr<QWidget> makeSplashPage(QSize size) {
    auto host = std::make_unique<QWidget>();
    host->resize(size);
    new SplashPage(host.get());
    return host;
}

std::unique_ptr<QWidget> makeBusyPage(QSize size) {
    return sized(std::make_unique<ProgressPage>(QString::fromLatin1(object_names::kEnvironmentSpinner)), size);
}

std::unique_ptr<QWidget> makeEnvironmentErrorPage(QSize size) {
    // A transaction that fails before its commit, as one whose VPN state cannot be read does.
    EnvironmentHost::Dependencies dependencies;
    dependencies.makeController = [] {
        auto controller = std::make_unique<EnvironmentController>();
        controller->setDrainVpnOperations([]() -> runtime::Task<void> {
            throw runtime::StateError(QStringLiteral("The VPN state could not be read."));
            co_return;
        });
        return controller;
    };
    // The host follows the device's languages; here, the language being rendered (read before
    // the host puts its own catalogue in scope).
    const AppLocale rendered = localeOfArbStem(AppLocalizations::of()->localeName());
    auto host = std::make_unique<EnvironmentHost>(EnvironmentHost::defaultBuilder(), std::move(dependencies));
    host->localization().setOverride(rendered);
    host->resize(size);
    QElapsedTimer waited;
    waited.start();
    while (!host->shownMessage() && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return host;
}

std::unique_ptr<QWidget> makeRoutePlaceholder(QSize size) {
    return sized(std::make_unique<RoutePlaceholder>(QStringLiteral("/welcome")), size);
}

} // namespace velmor::screenshots
