#include "main_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

namespace velmor::host {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("VelmorVPN"));
    setMinimumSize(kMinimumSize);
    setCentralWidget(new QWidget(this));
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), kDefaultSize);
    setGeometry(initialGeometry(available));
}

QRect MainWindow::initialGeometry(const QRect &available) {
    // On a screen smaller than the default the window takes what is there, down to the minimum.
    const QSize size = kDefaultSize.boundedTo(available.size()).expandedTo(kMinimumSize);
    return QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, available);
}

} // namespace velmor::host
