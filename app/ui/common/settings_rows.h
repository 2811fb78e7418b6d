#pragma once

#include "design/icons.h"

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace velmor {

class FocusRingOverlay;
class TextBlock;
class TvFocusInkWell;

// The switch of a SettingsToggle: it shows the value it is given and, pressed, asks for the
// other one; it never changes by itself and takes no keyboard focus.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget *parent = nullptr);

    void setValue(bool on);
    bool value() const { return on_; }
    QSize sizeHint() const override;

Q_SIGNALS:
    void changeRequested(bool value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool on_ = false;
};

// A labelled switch on a card: the title over the description, the switch at the end. The card
// takes keyboard focus (the switch does not); a press on the card, or Enter, Space or Select
// while it has focus, asks for the opposite of the shown value, and so does a press on the
// switch. The card shows the value its owner gives it. One check box to assistive technology,
// named by the title and described by the description.
class SettingsToggle : public QAbstractButton {
    Q_OBJECT
public:
    using ChangeAction = std::function<void(bool)>;

    SettingsToggle(QString title, QString description, bool value, ChangeAction onChanged, QWidget *parent = nullptr);

    void setValue(bool value);
    bool value() const { return value_; }
    void setTexts(const QString &title, const QString &description);
    ToggleSwitch *toggleSwitch() const { return switch_; }
    bool ringShown() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void nextCheckState() override;
    bool hitButton(const QPoint &pos) const override;

private:
    void request(bool value);
    void applyLook();

    bool value_;
    ChangeAction onChanged_;
    TextBlock *title_;
    TextBlock *description_;
    ToggleSwitch *switch_;
    FocusRingOverlay *ring_;
};

// A pressable row with an icon: a tinted circle with the icon, the title (with a "Coming Soon"
// badge when the entry is not there yet; it still acts), the subtitle under it and a chevron at
// the end. The whole row is an ink well with the focus ring.
class AccountActionRow : public QWidget {
    Q_OBJECT
public:
    AccountActionRow(QString title, std::function<void()> onTap, design::Icon icon, QString subtitle,
                     bool comingSoon = false, QWidget *parent = nullptr);

    TvFocusInkWell *inkWell() const { return well_; }
    void setTexts(const QString &title, const QString &subtitle);
    bool comingSoon() const { return badge_ != nullptr; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyLook();
    void retranslate();

    design::Icon icon_;
    TvFocusInkWell *well_;
    QLabel *iconLabel_;
    QWidget *iconCircle_;
    TextBlock *title_;
    QLabel *badge_ = nullptr;
    TextBlock *subtitle_;
    QLabel *chevron_;
};

// The account's name at the top of the settings: a teal circle with the initial, the name and,
// beside a first name, the e-mail address under it.
class ProfileHeader : public QWidget {
    Q_OBJECT
public:
    ProfileHeader(std::optional<QString> firstName, std::optional<QString> email, QWidget *parent = nullptr);

    void setAccount(const std::optional<QString> &firstName, const std::optional<QString> &email);
    QString shownName() const;
    QString initial() const;
    // Empty while the second line is not shown.
    QString shownEmail() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void render();

    std::optional<QString> firstName_;
    std::optional<QString> email_;
    QLabel *initial_;
    TextBlock *name_;
    TextBlock *emailLabel_;
};

} // namespace velmor
