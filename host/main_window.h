#pragma once

#include <QMainWindow>

namespace velmor::host {

// The program's one window: 1280×720 by default, never smaller than 800×600, centred on the
// screen it opens on.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize kDefaultSize{1280, 720};
    static constexpr QSize kMinimumSize{800, 600};

    explicit MainWindow(QWidget *parent = nullptr);

    // Where the window opens on a screen whose free area is `available`.
    static QRect initialGeometry(const QRect &available);
};

} // namespace velmor::host
