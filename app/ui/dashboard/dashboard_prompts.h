#pragma once

#include "design/icons.h"
#include "runtime/state_holder.h"
#include "ui/common/status_indicator.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;

namespace velmor {

class DashboardCardAction;
class TextBlock;

// A page of the dashboard without its data: the live status, then a card with an icon, a title,
// a text and a full-width action; the protocol badge under it when asked for. Centred, at most
// 600 pixels wide, on a page that scrolls.
class DashboardPromptPage : public QWidget {
    Q_OBJECT
public:
    struct Content {
        const char *cardName;
        design::Icon icon;
        bool iconIsError = false;
        const char *actionName;
        design::Icon actionIcon;
        bool badge = false;
        int textLines = 0; // 0: no limit
    };

    DashboardPromptPage(Content content, std::shared_ptr<runtime::StateHolder<VpnUiState>> vpn,
                        LiveStatusIndicator::TransportReader transport, std::function<void()> action,
                        QWidget *parent = nullptr);

    void setTexts(const QString &title, const QString &text, const QString &actionLabel);
    QString titleText() const;
    QString bodyText() const;
    DashboardCardAction *action() const { return action_; }
    QWidget *card() const { return card_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    Content content_;
    QWidget *card_;
    QLabel *icon_;
    TextBlock *title_;
    TextBlock *text_;
    DashboardCardAction *action_;
};

} // namespace velmor
