#pragma once

#include "runtime/async.h"
#include "runtime/liveness.h"

#include <QSize>
#include <QWidget>

#include <functional>

class QPushButton;
class QScrollArea;

namespace velmor {

class IconBadge;
class OnboardingBox;
class OnboardingFilledButton;
class TextBlock;
class TitledBadgeRow;

// The sizes of the notifications step for the size its body gets.
struct NotificationLayout {
    bool compact = false;        // wide, or short landscape
    bool shortLandscape = false; // wider than high and at most 820 high
    int topSpace = 0;
    int bottomSpace = 0;
    int badge = 0;
    int badgeIcon = 0;
    int titleSize = 0;
    int afterBadge = 0;
    int afterTitle = 0;
    int betweenRows = 0;
    int afterCard = 0;
    friend bool operator==(const NotificationLayout &, const NotificationLayout &) = default;
};
NotificationLayout notificationLayoutFor(QSize size);

// "/onboarding/notifications": what the client notifies about, with "Enable Notifications" and
// "Not Now". Neither asks the system for anything (desktop notices need no permission here):
// both store that the step was seen and replace this route with the signed-out start route.
class NotificationPermissionScreen : public QWidget {
    Q_OBJECT
public:
    struct Sources {
        // Stores "has_seen_notification_onboarding".
        std::function<runtime::Task<bool>()> storeSeen;

        static Sources of(const QWidget *context);
    };

    explicit NotificationPermissionScreen(QWidget *parent);
    NotificationPermissionScreen(Sources sources, QWidget *parent = nullptr);
    ~NotificationPermissionScreen() override;

    bool busy() const { return busy_; }
    const NotificationLayout &currentLayout() const { return layout_; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void requestPermission();
    void skip();
    runtime::Task<void> completeOnboarding();
    void applyLayout(const NotificationLayout &layout);
    void applyLook();
    void retranslate();

    Sources sources_;
    bool busy_ = false;
    bool leaving_ = false;
    NotificationLayout layout_;
    QScrollArea *scroll_;
    QWidget *topSpace_;
    QWidget *bottomSpace_;
    IconBadge *badge_;
    TextBlock *title_;
    OnboardingBox *card_;
    TitledBadgeRow *updates_;
    TitledBadgeRow *account_;
    OnboardingFilledButton *enable_;
    QPushButton *notNow_;
    runtime::Liveness liveness_;
};

} // namespace velmor
