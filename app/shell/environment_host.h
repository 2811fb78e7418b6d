#pragma once

#include "config/environment_controller.h"
#include "runtime/async.h"
#include "runtime/liveness.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace velmor {

class LocalizationRoot;
class SessionView;

// The outermost view of the library: runs the environment start transaction, shows a spinner
// while it runs and its error with Retry when it fails, and once the environment is committed
// shows the application of the current environment session. A new session replaces that
// application and disposes everything it made.
class EnvironmentHost : public QWidget {
    Q_OBJECT
public:
    // Builds the application of the current session.
    using SessionBuilder = std::function<SessionView *(EnvironmentController &, LocalizationRoot &, QWidget *parent)>;

    struct Dependencies {
        // A controller over the current session's adapter when absent.
        std::function<std::unique_ptr<EnvironmentController>()> makeController;
        // The security start-up of the current session; AppInitializer's when absent.
        std::function<runtime::Task<void>()> securityStartUp;
        // Runs after every transaction that left the environment ready.
        std::function<void()> onEnvironmentReady;
    };

    explicit EnvironmentHost(SessionBuilder builder, Dependencies dependencies = {}, QWidget *parent = nullptr);
    ~EnvironmentHost() override;

    EnvironmentController &controller() { return *controller_; }
    LocalizationRoot &localization() { return *localization_; }
    // The application shown, or null.
    SessionView *sessionView() const;
    // The message token shown with Retry, or none (spinner or application).
    std::optional<QString> shownMessage() const;

    // The product's application of a session.
    static SessionBuilder defaultBuilder();

    // The environment controller of the host above `context`, for the views that show its
    // state; null when there is none.
    static EnvironmentController *controllerOf(const QWidget *context);

protected:
    void changeEvent(QEvent *event) override;

private:
    runtime::Task<void> onCommitted();
    runtime::Task<void> runSecurityStartUp(std::shared_ptr<EnvironmentSession> session);
    void onControllerChanged();
    void rebuild();
    void dropSessionView();
    void retranslate();

    SessionBuilder builder_;
    Dependencies dependencies_;
    std::unique_ptr<LocalizationRoot> localization_;
    std::unique_ptr<EnvironmentController> controller_;
    runtime::Subscription controllerSubscription_;
    bool securityFailed_ = false;
    bool wasBusy_ = false;

    QStackedWidget *stack_;
    QWidget *statusPage_;
    QWidget *spinner_;
    QLabel *message_;
    QPushButton *retry_;
    QPointer<SessionView> view_;
    std::shared_ptr<EnvironmentSession> viewSession_;
    runtime::Liveness liveness_;
};

} // namespace velmor
