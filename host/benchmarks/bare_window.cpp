// The floor for the cold-start benchmark: a Qt Widgets program that shows one empty window,
// placed and sized as the real program places its window, and reports its first frame the way
// the real program does. The benchmark sets the real program's start against this one's.

#include "first_frame.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <cstdio>

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    if (qEnvironmentVariable(velmor::host::FirstFrameReporter::kEnvironmentVariable) == QLatin1String("1")) {
        new velmor::host::FirstFrameReporter(&window, stdout);
    }
    // The real window's size: its default, within the screen, at least its minimum; centred.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        const QSize size = QSize(1280, 720).boundedTo(available.size()).expandedTo(QSize(800, 600));
        window.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, available));
    }
    window.show();
    return QApplication::exec();
}
