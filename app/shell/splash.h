#pragma once

#include <QWidget>

namespace velmor {

// The window's first page: the logo on the page background, over everything the library shows
// beneath it, until the auth gate or the start-up timer removes it.
class SplashPage : public QWidget {
    Q_OBJECT
public:
    // Covers `host` (resized with it) and becomes the splash that removeSplash() removes.
    explicit SplashPage(QWidget *host);
    ~SplashPage() override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// Removes the splash; nothing happens when none is shown (removed already, or never shown).
void removeSplash();
bool isSplashShown();

} // namespace velmor
