#pragma once

#include "ui/onboarding/vpn_profile_model.h"

#include <QScrollArea>
#include <QWidget>

class QLabel;
class QScrollBar;
class QVBoxLayout;

namespace velmor {

// Moves `bar` to `value` (clamped to its range) over 200 ms, eased out: an animation named
// "onboardingScrollMotion" owned by the bar, replacing one still running. At once while motion
// is off.
void glideScrollBar(QScrollBar &bar, int value);

class OnboardingBox;
class TextBlock;

// What to do about a refusal that has a guide: a tinted box with the guide's icon, its title and,
// for the approval, the numbered steps; for the group refusal, the reason.
class VpnProfileGuideBox : public QWidget {
    Q_OBJECT
public:
    explicit VpnProfileGuideBox(QWidget *parent = nullptr);
    void setGuide(VpnProfileGuide guide);
    std::optional<VpnProfileGuide> guide() const { return guide_; }
    QString titleText() const;
    // Every text of the guide below its title, in reading order.
    QStringList contentTexts() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    std::optional<VpnProfileGuide> guide_;
    OnboardingBox *box_;
    QLabel *icon_;
    TextBlock *title_;
    QWidget *content_ = nullptr;
    QVBoxLayout *column_;
};

class FocusRingOverlay;

// The data-use declaration beside the main column of the wide layout: a card whose content
// scrolls inside it. It takes keyboard focus and shows the focus ring; with focus, arrow down and
// up scroll by 60 % of the visible height, and pass on (so focus can move) when there is nothing
// more to scroll that way.
class VpnProfileDeclarationCard : public QScrollArea {
    Q_OBJECT
public:
    explicit VpnProfileDeclarationCard(QWidget *parent = nullptr);
    // The card is never taller than this.
    void setHeightLimit(int limit);
    bool ringShown() const;
    QSize sizeHint() const override;

protected:
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void retranslate();

    FocusRingOverlay *ring_;
    int limit_ = QWIDGETSIZE_MAX;
};

} // namespace velmor
