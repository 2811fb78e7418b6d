/*
 * Gives the program its window and a painted placeholder to fill it until other content is set.
 * showSplash builds the placeholder and places the window, while bringToFront only changes how an
 * existing window is shown.
 */
#include "main_window.h"

#include "design/brand.h"
#include "design/colors.h"
#include "ui/object_names.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

namespace velmor::host {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("VelmorVPN"));
}

namespace {

// The library's splash page as it first paints: the page background of the look, the logo.
class SplashStandIn : public QWidget {
public:
    explicit SplashStandIn(bool dark) : background_(design::ThemeColors::make(dark).background), dark_(dark) {
        setObjectName(QString::fromLatin1(object_names::kSplash));
        setAccessibleName(QStringLiteral("VelmorVPN"));
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.fillRect(rect(), background_);
        design::drawSplashLogo(painter, rect(), dark_);
    }

private:
    QColor background_;
    bool dark_;
};

} // namespace

void MainWindow::showSplash() {
    // The window owns its central widget and deletes it when another one is set.
    setCentralWidget(new SplashStandIn(design::platformPaletteIsDark()));
    setMinimumSize(design::kLeastWindowSize);
    if (const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
        // Placed before show(), so that the first frame already has its final size; with no screen
        // at all, this is skipped.
        setGeometry(design::startWindowGeometry(screen->availableGeometry()));
    }
    show();
    raise();
    activateWindow();
}

void MainWindow::bringToFront() {
    if (isMinimized()) {
        // Clears the minimised bit alone and keeps the others.
        setWindowState(windowState() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    activateWindow();
}

} // namespace velmor::host
