#pragma once

#include <QMainWindow>

namespace velmor::host {

// The program's one window. The client library sizes it, fills it and shows it at start.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    // Shows the splash as the client library draws it, in the desktop palette's look, at the
    // window's place at start: the first frame, before the library is loaded.
    void showSplash();

public Q_SLOTS:
    // Brings the window back to the user when the program is started again: shown if hidden,
    // restored if minimised (a maximised window stays maximised), raised and focused. A slot: the
    // client library's start calls it by name.
    void bringToFront();
};

} // namespace velmor::host
