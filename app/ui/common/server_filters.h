#pragma once

#include "design/icons.h"

#include <QAbstractButton>
#include <QList>
#include <QWidget>

#include <functional>

class QLineEdit;

namespace velmor {

class FocusRingOverlay;

// The server list's filters, in the order the chips show them.
enum class ServerFilterTab { all, favorites, recent };

// One filter chip: its icon and label in a fully rounded chip, filled in teal while active.
class ServerFilterChip : public QAbstractButton {
    Q_OBJECT
public:
    ServerFilterChip(ServerFilterTab tab, QWidget *parent = nullptr);

    ServerFilterTab tab() const { return tab_; }
    void setActive(bool active);
    bool isActive() const { return active_; }
    bool ringShown() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void retranslate();

    ServerFilterTab tab_;
    bool active_ = false;
    FocusRingOverlay *ring_;
};

// The three filter chips (All, Favorites, Recently Used) in a wrapping row. A press on a chip,
// or Enter on the focused one, reports its filter, the active one's too.
class ServerFilterTabs : public QWidget {
    Q_OBJECT
public:
    ServerFilterTabs(ServerFilterTab active, std::function<void(ServerFilterTab)> chosen, QWidget *parent = nullptr);

    void setActive(ServerFilterTab active);
    ServerFilterTab active() const { return active_; }
    const QList<ServerFilterChip *> &chips() const { return chips_; }
    // The first chip, where focus enters the row.
    ServerFilterChip *firstChip() const { return chips_.first(); }

private:
    ServerFilterTab active_;
    std::function<void(ServerFilterTab)> chosen_;
    QList<ServerFilterChip *> chips_;
};

// The search field of the server list: a search icon, the hint "Search countries or cities", a
// filled box with a thin border that turns teal while the field has focus. Every change of the
// text is reported; there is no clear button and no submit.
class ServerSearchBar : public QWidget {
    Q_OBJECT
public:
    explicit ServerSearchBar(std::function<void(const QString &)> textChanged, QWidget *parent = nullptr);

    QLineEdit *field() const { return field_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyLook();
    void retranslate();

    QLineEdit *field_;
    QAction *icon_;
};

} // namespace velmor
