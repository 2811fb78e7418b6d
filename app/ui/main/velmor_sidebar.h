#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <array>

class QLabel;

namespace velmor {

class FocusRingOverlay;

// The row across the top of the main screen: the logo, the product's name and a theme toggle.
class VelmorHeader : public QWidget {
    Q_OBJECT
public:
    explicit VelmorHeader(QWidget *parent = nullptr);
    ~VelmorHeader() override;

    // The look the toggle offers to leave.
    void setDark(bool dark);
    QAbstractButton *themeToggle() const { return toggle_; }

    // Focuses the theme toggle of the header on screen, now and once more after the next turn of
    // the loop; nothing when no header can take focus.
    static void focusThemeToggle();

Q_SIGNALS:
    void themeToggleRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    QLabel *name_;
    QAbstractButton *toggle_;
    bool dark_ = false;
};

// The navigation rail on the start side: Dashboard, Servers and Settings, then (with actions) the
// theme toggle and sign-out. Up and Down move between destinations; Enter, Space and Select pick.
class VelmorSidebar : public QWidget {
    Q_OBJECT
public:
    explicit VelmorSidebar(bool showActions, QWidget *parent = nullptr);
    ~VelmorSidebar() override;

    void setSelectedIndex(int index);
    int selectedIndex() const { return selected_; }
    void setDark(bool dark);

    QAbstractButton *destination(int index) const { return destinations_.at(std::size_t(index)); }
    QAbstractButton *themeToggle() const { return theme_; }
    QAbstractButton *signOut() const { return signOut_; }

    // Focuses the Dashboard item of the rail on screen; nothing without one.
    static void focusDashboard();

Q_SIGNALS:
    void destinationSelected(int index);
    void themeToggleRequested();
    void signOutRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();
    void retranslate();

    std::array<QAbstractButton *, 3> destinations_{};
    QAbstractButton *theme_ = nullptr;
    QAbstractButton *signOut_ = nullptr;
    int selected_ = 0;
    bool dark_ = false;
};

} // namespace velmor
