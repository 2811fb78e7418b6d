#pragma once

#include "blocs/device_auth/desktop_social_auth.h"
#include "runtime/async.h"
#include "runtime/liveness.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace velmor {

class BusyIndicator;
class SignInCodeLabel;
class SignInStatusLine;
class TextBlock;

// The modal card of a social sign-in through the browser: what to do in the browser, the code
// to compare there, the progress, Cancel and "Open browser again". It follows its
// DesktopSocialSignIn and closes when that asks (only while it is the overlay shown), or when the
// route that opened it leaves the history (the dashboard took over after the sign-in).
class DesktopSocialSignInSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 440;

    // Opens the sheet for `provider` and `intent` over the window of `context`, with the session's
    // account and backend client above it, and starts the sign-in. Completes once the sheet has
    // closed and its message, if any, has been shown (not when `context` has gone).
    static runtime::Task<void> show(QWidget *context, NativeSocialIntent intent, NativeSocialProvider provider);
    // The same over a sign-in the caller made (tests give it their browser opener).
    static runtime::Task<void> show(QWidget *context, std::shared_ptr<DesktopSocialSignIn> signIn);

    // Takes `signIn` (closed with the sheet); `opener` is the view whose route it belongs to.
    DesktopSocialSignInSheet(std::shared_ptr<DesktopSocialSignIn> signIn, QWidget *opener, QWidget *parent = nullptr);
    ~DesktopSocialSignInSheet() override;

    const std::shared_ptr<DesktopSocialSignIn> &signIn() const { return signIn_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void onState(const DesktopSocialSignInState &state);
    void render();
    void closeWith(const std::optional<QString> &message);
    void applyLook();

    std::shared_ptr<DesktopSocialSignIn> signIn_;
    QPointer<QWidget> opener_;
    DesktopSocialSignInState state_;
    int handledCloseSerial_ = 0;
    runtime::Subscription subscription_;
    QMetaObject::Connection routesConnection_;

    TextBlock *title_;
    TextBlock *hint_;
    TextBlock *codeCheck_;
    SignInCodeLabel *code_;
    SignInStatusLine *status_;
    QPushButton *cancel_;
    QPushButton *openAgain_;
    runtime::Liveness liveness_;
};

} // namespace velmor
