#pragma once

#include "shell/gates.h"
#include "ui/common/route_pages.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace velmor {

class SessionScope;

// The page of route "/": a spinner while the auth gate decides.
class AuthGatePage : public ProgressPage {
    Q_OBJECT
public:
    AuthGatePage(SessionScope &scope, QWidget *parent = nullptr);
    ~AuthGatePage() override;

private:
    // Replaces the gate's route: through its own navigator, else the application's.
    void navigate(const QString &route);
    void openEmailSignIn(const QString &email, const QString &returnRoute);

    std::unique_ptr<AuthGate> gate_;
};

// The page of route "/main": a spinner until the VPN-profile check has passed, then the main
// screen.
class MainGatePage : public QWidget {
    Q_OBJECT
public:
    // Makes the main screen for the page (the product's MainScreen when empty).
    using ScreenMaker = std::function<QWidget *(QWidget *parent)>;

    MainGatePage(SessionScope &scope, QWidget *parent = nullptr, ScreenMaker makeScreen = {});
    ~MainGatePage() override;

    bool isReady() const;

private:
    void showMainScreen();
    QWidget *makeMainScreen();

    ScreenMaker makeScreen_;
    QWidget *progress_;
    std::unique_ptr<MainGate> gate_;
};

} // namespace velmor
