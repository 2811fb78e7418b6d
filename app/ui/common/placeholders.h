#pragma once

#include "design/icons.h"

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace velmor {

class BusyIndicator;
class LiveStatusIndicator;
class TextBlock;
class VelmorRoundedButton;

// Stands in for content that is still loading: a spinner in the middle of its space.
class DataLoadingWidget : public QWidget {
    Q_OBJECT
public:
    explicit DataLoadingWidget(QWidget *parent = nullptr);
    BusyIndicator *indicator() const { return indicator_; }

private:
    BusyIndicator *indicator_;
};

// The full-width action of the dashboard's placeholder cards: a filled button with an icon
// before its label, with the kit's focus style.
class DashboardCardAction : public QAbstractButton {
    Q_OBJECT
public:
    DashboardCardAction(QString label, design::Icon icon, std::function<void()> action, QWidget *parent = nullptr);

    void setLabel(const QString &label);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    design::Icon icon_;
    std::function<void()> action_;
};

// The servers tab's failure: "Error occurred:" with the message (a message token is localized,
// other text shown as it is) and a Refresh button that runs `refresh`.
class ErrorOccurredWidget : public QWidget {
    Q_OBJECT
public:
    ErrorOccurredWidget(QString message, std::function<void()> refresh, QWidget *parent = nullptr);

    QString shownText() const;
    VelmorRoundedButton *refreshButton() const { return refresh_; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();

    QString message_;
    QLabel *text_;
    VelmorRoundedButton *refresh_;
};

// The dashboard's "taking longer than expected" page: the live status indicator over a card with
// an hourglass, the title (the given one or the catalogue's), the text (the server error's
// sentence when there is an error, else the generic advice) and Retry, which reloads the
// session's server list (ServersCubit::forceRefresh) on a later turn of the loop. It stays until
// its owner replaces it.
class LoadingStalledPlaceholder : public QWidget {
    Q_OBJECT
public:
    // `retry` replaces the server list's reload (tests).
    LoadingStalledPlaceholder(std::optional<QString> title, std::optional<QString> serverError,
                              QWidget *parent = nullptr, std::function<void()> retry = {});

    QString titleText() const;
    QString bodyText() const;
    DashboardCardAction *retryButton() const { return retry_; }

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyLook();
    void retranslate();

    std::optional<QString> title_;
    std::optional<QString> serverError_;
    std::function<void()> retryAction_;
    LiveStatusIndicator *status_;
    QWidget *card_;
    QLabel *hourglass_;
    TextBlock *titleLabel_;
    TextBlock *body_;
    DashboardCardAction *retry_;
};

} // namespace velmor
