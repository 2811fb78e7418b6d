// The tray service over the desktop's real tray, for the tray tests under Xvfb: connected to
// "Frankfurt", signed in, kept in the tray. Prints what it does on stdout, one line each:
//   shown                      the icon is up (tried again every 100 ms until it is)
//   item <key>|<label>|<on|off> the menu, in order ("item --" for a separator)
//   icon-window <id>            the X window of an XEmbed icon
//   popup                       the menu opened
//   connect, disconnect         the menu's action ran
// Quitting from the menu stops the "VPN" first and then ends the program with 0.
// With "follow", it only follows the desktop's tray as the settings do and prints
//   tray <0|1>                  whether a tray is there, at the start and on every change

#include "l10n/app_localizations.h"
#include "services/tray/desktop_tray_service.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QTimer>

#include <cstdio>

using namespace velmor;

namespace {

void out(const QString &line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

QMenu *trayMenu() {
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *menu = qobject_cast<QMenu *>(widget); menu && menu->objectName() == QLatin1String("velmorTrayMenu")) {
            return menu;
        }
    }
    return nullptr;
}

QWidget *xembedIcon() {
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0) {
            return widget;
        }
    }
    return nullptr;
}

} // namespace

int follow(QApplication &app) {
    int last = -1;
    auto report = [&last] {
        const int now = TrayManagerAdapter::systemTrayAvailable() ? 1 : 0;
        if (now != last) {
            last = now;
            out(QStringLiteral("tray %1").arg(now));
        }
    };
    const auto watch = TrayManagerAdapter::watchSystemTray(report);
    report();
    return app.exec();
}

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("follow"))) {
        return follow(app);
    }
    QApplication::setQuitOnLastWindowClosed(true);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("tray probe"));
    window.resize(320, 200);
    window.show();

    bool stopped = false;
    const auto service = DesktopTrayService::create(
        []() -> runtime::Task<void> {
            out(QStringLiteral("connect"));
            co_return;
        },
        [&stopped]() -> runtime::Task<void> {
            out(QStringLiteral("disconnect"));
            stopped = true;
            co_return;
        },
        TrayManagerAdapter::system(), [&stopped] { return stopped; }, WindowManagerAdapter::forWidget(&window));
    const auto texts = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    runtime::spawn(service->setContent(TrayContent::forState(VpnConnectionStatus::connected, *texts,
                                                             QStringLiteral("Frankfurt"), true)),
                   QStringLiteral("probe content"));

    bool reported = false;
    bool iconReported = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        if (!service->iconShown()) {
            // What the tray host's next sync would do.
            runtime::spawn(service->setEnabled(true), QStringLiteral("probe enable"));
            return;
        }
        if (!reported) {
            reported = true;
            out(QStringLiteral("shown"));
            if (QMenu *menu = trayMenu()) {
                QObject::connect(menu, &QMenu::aboutToShow, menu, [] { out(QStringLiteral("popup")); });
                for (QAction *action : menu->actions()) {
                    out(action->isSeparator()
                            ? QStringLiteral("item --")
                            : QStringLiteral("item %1|%2|%3")
                                  .arg(action->objectName(), action->text(),
                                       action->isEnabled() ? QStringLiteral("on") : QStringLiteral("off")));
                }
            }
        }
        if (!iconReported) {
            if (QWidget *icon = xembedIcon(); icon && icon->isVisible()) {
                iconReported = true;
                out(QStringLiteral("icon-window %1").arg(icon->winId()));
            }
        }
    });
    poll.start(100);
    return QApplication::exec();
}
