#pragma once

#include "core/viewmodels/vpn_viewmodel.h"
#include "design/icons.h"
#include "runtime/scheduler.h"

#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace velmor {

class CountryFlag;
class PillLabel;
class TextBlock;

// A statistic on a rounded card: the icon in its accent and the label, and under them the value
// in the monospaced face.
class SpeedCard : public QWidget {
    Q_OBJECT
public:
    SpeedCard(QString label, QString value, design::Icon icon, QColor accent, QWidget *parent = nullptr);

    void setValue(const QString &value);
    QString value() const;
    void setLabel(const QString &label);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    design::Icon icon_;
    QColor accent_;
    QLabel *iconLabel_;
    QLabel *label_;
    QLabel *value_;
};

// The dashboard's two speed cards side by side, equal in width: download (green, arrow down) and
// upload (blue, arrow up), each the view model's speed or "0 Kbps", kept in left-to-right order
// inside right-to-left text.
class SpeedCardsPair : public QWidget {
    Q_OBJECT
public:
    explicit SpeedCardsPair(const VpnUiState &state = {}, QWidget *parent = nullptr);

    void setState(const VpnUiState &state);
    SpeedCard *download() const { return download_; }
    SpeedCard *upload() const { return upload_; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();

    VpnUiState state_;
    SpeedCard *download_;
    SpeedCard *upload_;
};

// The time connected since the view model's start time ("9s", "2m 7s", "1h 0m 5s"; "-" without
// one), at once and then every second of the scheduler's time while the widget lives.
class ConnectedTime : public QWidget {
    Q_OBJECT
public:
    explicit ConnectedTime(std::optional<QString> connectedSince, QWidget *parent = nullptr);

    void setConnectedSince(const std::optional<QString> &connectedSince);
    QString text() const;

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void tick();

    std::optional<QString> since_;
    QLabel *label_;
    runtime::Timer ticks_;
};

// The protocol in a pill: a lock and "WireGuard".
class ProtocolBadge : public QWidget {
    Q_OBJECT
public:
    explicit ProtocolBadge(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    QLabel *icon_;
    QLabel *text_;
};

// The dashboard's selected-location card: the flag (a globe without a location), the name and
// the subtitle, the ping badge when asked for and known, and a chevron. It takes keyboard focus
// (a 3-pixel accent border with a glow while focused in keyboard mode); a press, Enter, Space or
// Select runs the tap action. One button to assistive technology.
class ServerSelectorCard : public QAbstractButton {
    Q_OBJECT
public:
    struct Content {
        std::optional<QString> title; // the location, none while none is chosen
        QString flagCode;
        QString country; // the name shown
        std::optional<QString> subtitle;
        std::optional<qint64> pingMs;
        bool showPing = false;
    };

    ServerSelectorCard(Content content, std::function<void()> onTap, QWidget *parent = nullptr);

    void setContent(const Content &content);
    const Content &content() const { return content_; }
    // Null while no ping is shown.
    PillLabel *pingBadge() const;
    CountryFlag *flag() const { return flag_; }
    bool focusShown() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void render();
    void refreshFocus();

    Content content_;
    std::function<void()> onTap_;
    CountryFlag *flag_;
    QLabel *globe_;
    TextBlock *name_;
    TextBlock *subtitle_;
    PillLabel *ping_;
    QLabel *chevron_;
};

} // namespace velmor
