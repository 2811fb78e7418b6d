#pragma once

#include "blocs/auth/auth_cubit_state.h"
#include "blocs/settings/settings_cubit.h"
#include "blocs/theme/theme_cubit.h"
#include "navigation/route_table.h"
#include "navigation/session_scope.h"
#include "runtime/liveness.h"

#include <QPointer>
#include <QWidget>

#include <memory>

namespace velmor {

class EnvironmentController;
class LocalizationRoot;
class Navigator;
class OverlayHost;

namespace design {
class SystemColorScheme;
}

// The application of one environment session: owns the session's backend client and state
// holders (its scope), binds the environment controller to this session's engine, and holds the
// navigator with its routes and the overlays of the window. Follows the theme, the settings and
// the account state: the look (following the system while a signed-out user has not chosen one),
// the language and the window title.
class SessionView : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // Its hooks are bound to this session's engine; may be null.
        EnvironmentController *controller = nullptr;
        // Takes the language of the settings; may be null.
        LocalizationRoot *localization = nullptr;
        // The desktop's colour scheme; the system's when null.
        design::SystemColorScheme *colorScheme = nullptr;
    };

    SessionView(std::shared_ptr<EnvironmentSession> session, SessionScope::Factories factories, Options options,
                QWidget *parent = nullptr);
    ~SessionView() override;

    SessionScope &scope() { return *scope_; }
    Navigator *navigator() const { return navigator_; }
    OverlayHost *overlays() const { return overlays_; }

    // Stops following the states and disposes the scope; once.
    void dispose();

    // The look's mode: the system's while the user has not chosen a look and the account state
    // says initialised and signed out, otherwise the chosen (or default) one.
    static bool usesDarkTheme(const ThemeState &theme, const AuthCubitState &auth, bool systemPrefersDark);

protected:
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildPage(const RouteSettings &settings);
    QWidget *buildView(RouteView view, const RouteSettings &settings);
    // The desktop tray host around the navigator (and with it every page).
    QWidget *wrapNavigator(Navigator *navigator);
    void reapply();
    void applyLook(bool dark);
    void updateTitle();

    std::unique_ptr<SessionScope> scope_;
    Options options_;
    Navigator *navigator_ = nullptr;
    OverlayHost *overlays_ = nullptr;
    runtime::Subscription themeSubscription_;
    runtime::Subscription settingsSubscription_;
    runtime::Subscription authSubscription_;
    QMetaObject::Connection schemeConnection_;
    bool lastSignedOutFlag_ = false;
    bool disposed_ = false;
    runtime::Liveness liveness_;
};

} // namespace velmor
