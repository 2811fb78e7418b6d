#pragma once

#include "runtime/liveness.h"

#include <QSize>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;
class QScrollArea;

namespace velmor {

class DataUseBlock;
class LinkedText;
class Navigator;
class OnboardingBox;
class OnboardingFilledButton;
class OnboardingTopBar;
class SettingsToggle;
class TextBlock;

// How the welcome screen places its parts for the size its body gets.
enum class WelcomeLayout {
    twoColumns,    // wide landscape: brand, intro and data use left, the actions right
    scrolling,     // one column, the actions scroll with the rest
    pinnedActions, // one column, the actions fixed at the bottom
};
WelcomeLayout welcomeLayoutFor(QSize size);

// Opens the e-mail step in sign-up mode over `navigator`.
using SignUpOpener = std::function<void(Navigator &navigator)>;
// Installs how "Continue" opens the e-mail step (the sign-in screens plug theirs in). Until one
// is installed it opens the registration route.
void setSignUpOpener(SignUpOpener opener);

// The first screen of a signed-out user ("/welcome"): the brand, a one-line promise, what data
// the service collects, the usage-statistics switch where it is offered, and the two ways on:
// create an account ("Continue") or sign in. It leaves by pushing, so it stays below.
class WelcomeScreen : public QWidget {
    Q_OBJECT
public:
    struct Sources {
        // The stored usage choice has been loaded and the build offers the switch.
        std::function<bool()> usageOffered;
        std::function<std::optional<bool>()> usageChoice;
        std::function<runtime::Subscription(std::function<void(const std::optional<bool> &)>)> listenUsageChoice;
        std::function<void(bool)> setUsageEnabled;
        // Started without waiting: the usage notice is never shown after this screen.
        std::function<void()> markNoticeSeen;

        // The process's usage statistics.
        static Sources of(const QWidget *context);
    };

    explicit WelcomeScreen(QWidget *parent);
    WelcomeScreen(Sources sources, QWidget *parent = nullptr);
    ~WelcomeScreen() override;

    WelcomeLayout currentLayout() const { return layout_; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildIntro();
    QWidget *buildActions();
    void arrange(WelcomeLayout layout);
    void refreshUsage();
    void rebuildTerms();
    void leave(bool signUp);
    void applyLook();
    void retranslate();

    Sources sources_;
    WelcomeLayout layout_ = WelcomeLayout::pinnedActions;
    bool arranged_ = false;
    QWidget *scaffold_ = nullptr;
    OnboardingTopBar *topBar_;
    QWidget *intro_;
    TextBlock *title_;
    TextBlock *value_;
    OnboardingBox *dataCard_;
    QWidget *actions_;
    SettingsToggle *usage_;
    OnboardingFilledButton *continue_;
    QWidget *termsHolder_;
    LinkedText *terms_ = nullptr;
    QPushButton *haveAccount_;
    runtime::Subscription usageSubscription_;
    runtime::Liveness liveness_;
};

} // namespace velmor
