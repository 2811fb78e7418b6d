#pragma once

#include "blocs/wire_guard/wire_guard_cubit_state.h"
#include "core/viewmodels/servers_viewmodel.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/state_holder.h"
#include "ui/common/server_filters.h"
#include "ui/servers/servers_tab_model.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QScrollArea;
class QStackedWidget;

namespace velmor {

class BusyIndicator;
class DataLoadingWidget;
class ErrorOccurredWidget;
class QuickConnectSection;
class ServerListModel;
class ServerListView;
class ServerSearchBar;

// The servers tab of the main screen: "Available Locations" with a search field, the filter
// chips, the quick-connect cards and one card per location, or a spinner while the first list
// loads, or the load's error with Refresh. It renders the catalogue's view state and the
// engine's selection and turns input into their commands; a location picked to connect to is
// signalled to the main screen, which carries it out.
class ServersTab : public QWidget {
    Q_OBJECT
public:
    // What the tab uses of the catalogue and the engine.
    struct Sources {
        std::shared_ptr<runtime::StateHolder<ServersUiState>> catalogue;
        std::shared_ptr<runtime::StateHolder<WireGuardCubitState>> engine;
        std::function<runtime::Task<void>()> refreshServers;
        std::function<void(const QString &)> setSearchQuery;
        std::function<void(const QString &)> toggleFavorite;
        // Selects a location without connecting; the engine keeps it as the user's choice.
        std::function<void(const QString &)> selectServer;

        // The session's catalogue view model and engine, from the scope above `context`.
        static Sources of(const QWidget *context);
        // The commands of `catalogue`; the engine's states and selection as given.
        static Sources over(std::shared_ptr<ServersViewModel> catalogue,
                            std::shared_ptr<runtime::StateHolder<WireGuardCubitState>> engine,
                            std::function<void(const QString &)> selectServer);
    };

    // Takes its sources from the session scope above `parent`.
    explicit ServersTab(QWidget *parent);
    ServersTab(Sources sources, QWidget *parent = nullptr);
    ~ServersTab() override;

    ServersTabBody body() const { return body_; }
    ServerFilterTab activeChip() const { return chip_; }
    ServerListModel *listModel() const { return model_; }
    ServerListView *listView() const { return list_; }
    QuickConnectSection *quickConnect() const { return quick_; }
    ServerSearchBar *searchBar() const { return search_; }
    QScrollArea *scrollArea() const { return scroll_; }
    // A pull to refresh is running.
    bool refreshing() const { return refreshing_; }

    // The pull-to-refresh gesture: reloads the list and spins until that ends; nothing while a
    // pull's refresh runs.
    void pullToRefresh();

Q_SIGNALS:
    // A location to connect to: a quick-connect card, or Connect on a selected card.
    void serverChosen(const VpnServerPtr &server);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QWidget *buildContent();
    void onCatalogue(const ServersUiState &state);
    void onEngine(const WireGuardCubitState &state);
    void render();
    void renderContent();
    void chooseChip(ServerFilterTab chip);
    runtime::Task<void> runPull();
    void applyLook();

    Sources sources_;
    ServersUiState state_;
    ServerRowOrder order_;
    ServerSelectionView engine_;
    ServersTabBody body_ = ServersTabBody::loading;
    ServerFilterTab chip_ = ServerFilterTab::all;
    bool refreshedOnce_ = false;
    bool refreshing_ = false;
    int pulled_ = 0;

    QStackedWidget *stack_;
    DataLoadingWidget *loading_;
    ErrorOccurredWidget *error_ = nullptr;
    QString errorShown_;
    QScrollArea *scroll_;
    BusyIndicator *pullIndicator_;
    QLabel *heading_;
    ServerSearchBar *search_;
    ServerFilterTabs *chips_;
    QuickConnectSection *quick_;
    QWidget *favoritesHint_;
    QLabel *favoritesHintText_;
    QLabel *favoritesHintIcon_;
    ServerListModel *model_;
    ServerListView *list_;

    runtime::Subscription catalogueSubscription_;
    runtime::Subscription engineSubscription_;
    runtime::Liveness liveness_;
};

} // namespace velmor
