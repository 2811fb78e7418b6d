#pragma once

#include <QMainWindow>

namespace velmor::host {

// The program's one window. The client library sizes it, fills it and shows it at start.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    // Brings the window back to the user when the program is started again: shown if hidden,
    // restored if minimised (a maximised window stays maximised), raised and focused.
    void bringToFront();
};

} // namespace velmor::host
