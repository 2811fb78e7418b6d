#pragma once

#include "ui/dashboard/dashboard_model.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QStackedWidget;

namespace velmor {

class DashboardPage;
class DashboardPromptPage;
class DataLoadingWidget;
class LoadingStalledPlaceholder;
class RefusalNotice;

// The dashboard tab of the main screen: the dashboard itself, or while its data is not ready a
// spinner, the stalled placeholder, the locations' load error or the browse prompt (with the
// account refusal above them). It opens the connection problem dialogs and the errors that
// arrive while a placeholder shows, and asks before it disconnects a running tunnel.
class DashboardTab : public QWidget {
    Q_OBJECT
public:
    // `showServers` switches the main screen to the servers tab.
    DashboardTab(DashboardSources sources, std::function<void()> showServers, QWidget *parent = nullptr,
                 runtime::Duration watchdogInterval = dashboard::kLoadingWatchdog);
    ~DashboardTab() override;

    DashboardTabModel *model() const { return model_; }
    DashboardBody body() const { return model_->body(); }
    DashboardPage *page() const { return page_; }
    DashboardPromptPage *browsePrompt() const { return browse_; }
    DashboardPromptPage *locationError() const { return locationError_; }
    LoadingStalledPlaceholder *stalledPlaceholder() const { return stalled_; }
    DataLoadingWidget *loadingPage() const { return loading_; }
    RefusalNotice *placeholderRefusal() const { return refusal_; }
    QWidget *currentPage() const;

    // The connect button's press: connect, cancel, or ask, then disconnect.
    void runMainAction();

protected:
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    // The browse prompt's and the locations error's texts, in the language in use.
    void applyPromptTexts();
    void showStalled(const std::optional<QString> &serverError);
    void onRefusal(RefusalBanner::Action action);
    runtime::Task<void> confirmDisconnect(QString location);
    void openPermissionDeclined();
    void openConflict(const VpnConflict &conflict);
    void openDeviceLimit(const QString &message);

    std::function<void()> showServers_;
    DashboardTabModel *model_;
    QWidget *screen_;
    RefusalNotice *refusal_;
    QStackedWidget *stack_;
    DataLoadingWidget *loading_;
    LoadingStalledPlaceholder *stalled_ = nullptr;
    std::optional<QString> stalledError_;
    DashboardPromptPage *locationError_;
    DashboardPromptPage *browse_;
    DashboardPage *page_;
};

} // namespace velmor
