#pragma once

// The yes/no confirmation with its disconnect form, and the question of what to do when the
// network's router already carries the device's traffic through our VPN.

#include "blocs/wire_guard/double_vpn_decision.h"
#include "runtime/async.h"
#include "ui/main/main_screen.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QToolButton;

namespace velmor {

class DialogButton;

// The router's local page where this device can be exempted from the router's tunnel:
// "http://" + the router's host name (a build setting) + "/#/bypass".
QUrl routerBypassPageUri();

// The card the questions below are drawn on: the surface box with large corners, `width` wide and
// as tall as its content at that width; a change of look reaches applyLook().
class QuestionCard : public QWidget {
    Q_OBJECT
public:
    QSize sizeHint() const override;

protected:
    QuestionCard(int width, QWidget *parent);
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    virtual void applyLook() = 0;

private:
    int width_;
};

// A card with an amber warning, the title, a close button (closes with false), the question and
// two equal buttons: Cancel (outlined, focused when it opens; false) and the red confirm button
// (true). Keyboard focus stays inside the card.
class ConfirmDialog : public QuestionCard {
    Q_OBJECT
public:
    struct Texts {
        QString title;
        QString message;
        QString confirmLabel;
        QString closeTooltip;
    };
    explicit ConfirmDialog(Texts texts, QWidget *parent = nullptr);

    DialogButton *cancelButton() const { return cancel_; }
    DialogButton *confirmButton() const { return confirm_; }
    QToolButton *closeButton() const { return close_; }
    QString message() const;

private:
    void answer(bool confirmed);
    void applyLook() override;

    QLabel *warning_;
    QLabel *title_;
    QLabel *message_;
    QToolButton *close_;
    DialogButton *cancel_;
    DialogButton *confirm_;
};

// Shows `dialog` over the window of `context`: true when confirmed, false when cancelled or
// closed, none when dismissed (a press beside it, Escape) or when the window has no overlays.
runtime::Task<std::optional<bool>> presentConfirmDialog(QWidget *context, ConfirmDialog *dialog);

// "Disconnect from {location}?"
ConfirmDialog *makeDisconnectDialog(const QString &location);
runtime::Task<std::optional<bool>> showDisconnectDialog(QWidget *context, const QString &location);

// Opens a link in the browser; whether it opened.
using PageOpener = std::function<runtime::Task<bool>(QUrl)>;

// The double-VPN question: stay on the router (focused when it opens), connect anyway, or
// bypass the router for this device, with "Remember for this Wi-Fi" when the network has a name.
// Bypass opens the router's page; when it does not open, the dialog turns into the help view,
// whose OK answers bypass. A bypass answer is never remembered.
class DoubleVpnDialog : public QuestionCard {
    Q_OBJECT
public:
    DoubleVpnDialog(std::optional<QString> location, bool canRemember, PageOpener openPage, QWidget *parent = nullptr);

    DialogButton *stayButton() const { return stay_; }
    DialogButton *connectAnywayButton() const { return connectAnyway_; }
    DialogButton *bypassButton() const { return bypass_; }
    DialogButton *okButton() const { return ok_; }
    QCheckBox *rememberBox() const { return remember_; }
    bool helpShown() const { return helpShown_; }
    bool bypassRunning() const { return bypassRunning_; }
    QString title() const;
    QString message() const;

    // The answer in the overlay's result, and back.
    static QVariant encode(const DoubleVpnAnswer &answer);
    static std::optional<DoubleVpnAnswer> decode(const QVariant &result);

private:
    void answer(DoubleVpnChoice choice);
    runtime::Task<void> runBypass();
    void showHelp();
    void applyLook() override;

    PageOpener openPage_;
    QLabel *icon_;
    QLabel *title_;
    QLabel *message_;
    QCheckBox *remember_ = nullptr;
    DialogButton *stay_;
    DialogButton *connectAnyway_;
    DialogButton *bypass_;
    DialogButton *ok_;
    bool helpShown_ = false;
    bool bypassRunning_ = false;
    bool closed_ = false;
};

// Asks over the window of `context`; none when dismissed or when the window has no overlays.
runtime::Task<std::optional<DoubleVpnAnswer>>
showDoubleVpnDialog(QWidget *context, bool canRemember, std::optional<QString> location, PageOpener openPage = {});

} // namespace velmor
