/*
 * Covers a host widget with a painted logo page and remembers the newest such page in one
 * process-wide guarded pointer. Removal and the shown query both go through that pointer.
 */
#include "shell/splash.h"

#include "design/theme.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QPainter>
#include <QPointer>

namespace velmor {

namespace {
QPointer<SplashPage> &current() {
    static QPointer<SplashPage> splash;
    return splash;
}
} // namespace

SplashPage::SplashPage(QWidget *host) : QWidget(host) {
    setObjectName(QString::fromLatin1(object_names::kSplash));
    setAccessibleName(QStringLiteral("VelmorVPN"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    setGeometry(host->rect());
    host->installEventFilter(this);
    raise();
    current() = this;
}

SplashPage::~SplashPage() {
    // A newer splash may hold the slot by now, so only the page still registered clears it.
    if (current() == this) {
        current() = nullptr;
    }
}

void SplashPage::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    design::drawSplashLogo(painter, rect(), design::isDarkApplied());
}

bool SplashPage::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        raise();
    }
    return false;
}

void removeSplash() {
    if (SplashPage *splash = current().data()) {
        // Emptied before the deferred delete, so isSplashShown() turns false at once and a second
        // removal does nothing.
        current() = nullptr;
        splash->hide();
        splash->deleteLater();
    }
}

bool isSplashShown() {
    return !current().isNull();
}

} // namespace velmor
