/*
 * Joins the server catalogue and the connection engine into one page with a search field, filter
 * chips, quick-connect cards and the full list. Catalogue states pass through onCatalogue to
 * render, which chooses the loading, content or error page; engine states pass through onEngine,
 * which only updates the selection shown. renderContent builds the rows from state_, engine_ and
 * chip_. User actions leave through the functions in Sources or the serverChosen signal. A refresh
 * starts from a render that asks for one, from the error page, from a pull with the wheel or from
 * the refresh key.
 */
#include "ui/servers/servers_tab.h"

#include "blocs/wire_guard/wire_guard_cubit.h"
#include "design/icons.h"
#include "design/metrics.h"
#include "design/typography.h"
#include "l10n/app_localizations.h"
#include "navigation/session_scope.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/placeholders.h"
#include "ui/main/main_tabs.h"
#include "ui/object_names.h"
#include "ui/servers/quick_connect_section.h"
#include "ui/servers/server_list_model.h"
#include "ui/servers/server_list_view.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace velmor {

namespace {

// Two notches of a wheel past the top of the list make a pull.
constexpr int kPullDistance = 2 * QWheelEvent::DefaultDeltasPerStep;

// The favourites chip without favourites: a card with an outlined heart and the hint.
class HintCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        // Colours are read at paint time, so a new look needs only a repaint.
        const auto &c = kit::colors();
        kit::paintBox(painter, QRectF(rect()), design::Radius::card, c.surface, c.border, design::Stroke::hairline);
    }
};

} // namespace

ServersTab::Sources ServersTab::Sources::of(const QWidget *context) {
    auto engine = lookup<WireGuardCubit>(context);
    return over(lookup<ServersViewModel>(context), engine, [engine](const QString &id) {
        // Picking a row only selects the server and does not start a connection when there is
        // none; a request to connect leaves through serverChosen.
        engine->onServerSelected(id, WireGuardCubit::SelectionOptions{.connectIfDisconnected = false});
    });
}

ServersTab::Sources ServersTab::Sources::over(std::shared_ptr<ServersViewModel> catalogue,
                                              std::shared_ptr<runtime::StateHolder<WireGuardCubitState>> engine,
                                              std::function<void(const QString &)> selectServer) {
    Sources sources;
    // Copied and not moved, because the functions below each keep the catalogue alive through
    // their own shared pointer.
    sources.catalogue = catalogue;
    sources.engine = std::move(engine);
    sources.refreshServers = [catalogue] { return catalogue->refreshServers(); };
    sources.setSearchQuery = [catalogue](const QString &query) { catalogue->setSearchQuery(query); };
    sources.toggleFavorite = [catalogue](const QString &id) { catalogue->toggleFavoriteById(id); };
    sources.selectServer = std::move(selectServer);
    return sources;
}

// The sources are looked up from the parent, since this widget does not exist yet; the parent must
// already be where both can be found.
ServersTab::ServersTab(QWidget *parent) : ServersTab(Sources::of(parent), parent) {}

ServersTab::ServersTab(Sources sources, QWidget *parent) : QWidget(parent), sources_(std::move(sources)) {
    model_ = new ServerListModel(this);
    stack_ = new QStackedWidget(this);
    loading_ = new DataLoadingWidget(stack_);
    stack_->addWidget(loading_);
    stack_->addWidget(buildContent());
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->addWidget(stack_);

    // The callbacks test the guard before they touch this tab, so a state that arrives after its
    // end is dropped.
    const auto guard = liveness_.guard();
    catalogueSubscription_ = sources_.catalogue->listen([this, guard](const ServersUiState &state) {
        if (guard) {
            onCatalogue(state);
        }
    });
    engineSubscription_ = sources_.engine->listen([this, guard](const WireGuardCubitState &state) {
        if (guard) {
            onEngine(state);
        }
    });
    // The first render uses the states as they are now and does not wait for a change to be
    // reported.
    state_ = sources_.catalogue->state();
    engine_ = ServerSelectionView::of(sources_.engine->state());
    // The selection goes in before the rows, so that the first cards are laid out with the right
    // flags.
    model_->setSelection(engine_);
    applyLook();
    render();
}

ServersTab::~ServersTab() = default;

QWidget *ServersTab::buildContent() {
    scroll_ = kit::pageScrollArea(stack_, object_names::kServersScroll);
    // Wheel events arrive at the viewport and not at this tab, so pulls are detected there.
    scroll_->viewport()->installEventFilter(this);

    auto *page = new QWidget;
    auto *centring = new QHBoxLayout(page);
    const int margin = design::Spacing::xxl;
    centring->setContentsMargins(margin, margin, margin, margin);
    auto *column = new QWidget(page);
    column->setMaximumWidth(servers_tab::kContentMaxWidth);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The column takes the width up to its maximum; beyond that the two stretches share what is
    // left and keep it centred.
    centring->addStretch(0);
    centring->addWidget(column, 1);
    centring->addStretch(0);

    auto *items = new QVBoxLayout(column);
    items->setContentsMargins(0, 0, 0, 0);
    items->setSpacing(design::Spacing::l);

    pullIndicator_ = new BusyIndicator(design::ControlSize::spinner / 2, design::Stroke::emphasis, column);
    pullIndicator_->setObjectName(QString::fromLatin1(object_names::kServersPullIndicator));
    pullIndicator_->hide();
    items->addWidget(pullIndicator_, 0, Qt::AlignHCenter);

    heading_ = kit::plainLabel(column, kit::brandFont(int(design::TypeSize::headline), design::FontWeight::bold),
                               object_names::kServersHeading);
    makeAccessibleHeading(*heading_);
    items->addWidget(heading_);

    search_ = new ServerSearchBar(
        [this](const QString &text) {
            if (sources_.setSearchQuery) {
                sources_.setSearchQuery(text);
            }
        },
        column);
    items->addWidget(search_);

    chips_ = new ServerFilterTabs(
        chip_, [this](ServerFilterTab chip) { chooseChip(chip); }, column);
    items->addWidget(chips_);

    quick_ = new QuickConnectSection([this](const VpnServerPtr &row) { Q_EMIT serverChosen(row); }, column);
    // Together with the spacing between items, this bottom margin makes a gap of l + (xxl - l) =
    // xxl under the cards. As part of the section, it disappears when the section is hidden.
    quick_->layout()->setContentsMargins(0, 0, 0, design::Spacing::xxl - design::Spacing::l);
    items->addWidget(quick_);

    favoritesHint_ = new HintCard(column);
    favoritesHint_->setObjectName(QString::fromLatin1(object_names::kServersFavoritesHint));
    auto *hint = new QVBoxLayout(favoritesHint_);
    hint->setContentsMargins(design::Spacing::xxl, design::Spacing::xxl, design::Spacing::xxl, design::Spacing::xxl);
    hint->setSpacing(design::Spacing::m);
    favoritesHintIcon_ = new QLabel(favoritesHint_);
    favoritesHintIcon_->setAlignment(Qt::AlignCenter);
    hint->addWidget(favoritesHintIcon_);
    favoritesHintText_ = kit::plainLabel(favoritesHint_, kit::brandFont(int(design::TypeSize::body)));
    favoritesHintText_->setAlignment(Qt::AlignCenter);
    favoritesHintText_->setWordWrap(true);
    hint->addWidget(favoritesHintText_);
    items->addWidget(favoritesHint_);

    // Selecting and marking a favourite go to the sources, while connecting leaves as a signal.
    // Both source functions are called without a check, so Sources must supply them.
    list_ = new ServerListView(model_,
                               {.select = [this](const VpnServerPtr &row) { sources_.selectServer(row->id); },
                                .favorite = [this](const VpnServerPtr &row) { sources_.toggleFavorite(row->id); },
                                .connect = [this](const VpnServerPtr &row) { Q_EMIT serverChosen(row); }},
                               column);
    list_->setObjectName(QString::fromLatin1(object_names::kServersList));
    items->addWidget(list_);
    items->addSpacing(servers_tab::kEndSpace - design::Spacing::l);
    // Takes up the spare height when the content is shorter than the viewport, so the items stay
    // at the top.
    items->addStretch(1);

    scroll_->setWidget(page);
    // Must follow setWidget: the list maps its position from the viewport, which has to be among
    // its parents by then.
    list_->setScrollArea(scroll_);
    return scroll_;
}

void ServersTab::onCatalogue(const ServersUiState &state) {
    if (!serversTabBodyChanged(state_, state)) {
        // The newest state is kept even when nothing is redrawn, because onEngine and later
        // renders read from it.
        state_ = state;
        return;
    }
    state_ = state;
    render();
}

void ServersTab::onEngine(const WireGuardCubitState &state) {
    const ServerSelectionView view = ServerSelectionView::of(state);
    // Only the part of the engine state that the rows show is compared, so other changes cost no
    // update.
    if (view == engine_) {
        return;
    }
    engine_ = view;
    model_->setSelection(engine_);
    // A hidden section can miss this, as renderContent passes it the current selection when it
    // shows again. isHidden is false while only a parent is off screen, so the cards stay current
    // behind another tab.
    if (!quick_->isHidden()) {
        quick_->setRows(state_.quickConnectServers, engine_);
    }
}

void ServersTab::render() {
    body_ = serversTabBody(state_, refreshedOnce_);
    switch (body_) {
    case ServersTabBody::refreshOnce: {
        // Set now and not when the refresh runs, so that a render in between already sees it as
        // asked for.
        refreshedOnce_ = true;
        // After this frame, and only while the tab still exists.
        QPointer<ServersTab> self(this);
        runtime::Scheduler::instance().post([self] {
            if (self && self->sources_.refreshServers) {
                runtime::spawn(self->sources_.refreshServers(), QStringLiteral("servers tab refresh"));
            }
        });
        stack_->setCurrentWidget(loading_);
        break;
    }
    case ServersTabBody::loading:
        stack_->setCurrentWidget(loading_);
        break;
    case ServersTabBody::content:
        // The rows are filled in before the page is switched, so the old ones do not appear first.
        renderContent();
        stack_->setCurrentWidget(scroll_);
        break;
    case ServersTabBody::error: {
        const QString message = state_.errorMessage.value_or(QString());
        // The same message keeps the same widget, so a repeated error does not take focus away
        // from it.
        if (!error_ || errorShown_ != message) {
            if (error_) {
                // The old widget may still be handling the click that started the refresh, so it
                // is deleted only after control returns to the event loop.
                error_->deleteLater();
            }
            error_ = new ErrorOccurredWidget(
                message,
                [this] {
                    if (sources_.refreshServers) {
                        runtime::spawn(sources_.refreshServers(), QStringLiteral("servers tab refresh"));
                    }
                },
                stack_);
            errorShown_ = message;
            stack_->addWidget(error_);
        }
        stack_->setCurrentWidget(error_);
        break;
    }
    }
}

void ServersTab::renderContent() {
    // The order depends on the full server list, so it is kept while only the search, the
    // favourites or the chip change.
    if (!order_.isFor(state_.servers)) {
        order_ = ServerRowOrder(state_.servers);
    }
    const QList<ServersTabRow> rows = order_.rows(state_.filteredServers, state_.favoriteServerIPs, chip_);
    chips_->setActive(chip_);
    const bool quick = quickConnectShown(state_, chip_);
    quick_->setVisible(quick);
    if (quick) {
        quick_->setRows(state_.quickConnectServers, engine_);
    }
    // With no rows the list is hidden, and the hint takes its place under the favourites chip
    // only; under another chip the space stays empty.
    favoritesHint_->setVisible(chip_ == ServerFilterTab::favorites && rows.isEmpty());
    list_->setVisible(!rows.isEmpty());
    model_->setRows(rows);
}

void ServersTab::chooseChip(ServerFilterTab chip) {
    chip_ = chip;
    // A chip chosen while another page shows is only remembered, and renderContent applies it when
    // content returns.
    if (body_ == ServersTabBody::content) {
        renderContent();
    }
}

void ServersTab::pullToRefresh() {
    if (refreshing_ || !sources_.refreshServers) {
        return;
    }
    // Set before the task starts, so further pulls are ignored until runPull clears it.
    refreshing_ = true;
    pullIndicator_->show();
    runtime::spawn(runPull(), QStringLiteral("servers tab pull to refresh"));
}

runtime::Task<void> ServersTab::runPull() {
    // Taken before the wait, because the tab can be destroyed while the refresh is running. After
    // that, members may be touched only if the guard still holds.
    const auto guard = liveness_.guard();
    try {
        co_await sources_.refreshServers();
    } catch (...) {
        if (guard) {
            refreshing_ = false;
            pullIndicator_->hide();
        }
        // A failed refresh also hides the indicator and allows the next pull; the error itself
        // goes on to whoever runs the task.
        throw;
    }
    if (guard) {
        refreshing_ = false;
        pullIndicator_->hide();
    }
}

bool ServersTab::eventFilter(QObject *watched, QEvent *event) {
    if (watched == scroll_->viewport() && event->type() == QEvent::Wheel) {
        const auto *wheel = static_cast<QWheelEvent *>(event);
        const QScrollBar *bar = scroll_->verticalScrollBar();
        const int delta = wheel->angleDelta().y();
        // This runs before the scroll area handles the event, so the notch that brings the list to
        // the top does not count. From there two notches give 120 + 120 = 240 and start a refresh;
        // small touchpad steps add up the same way. A step down, or one away from the top, starts
        // the sum again.
        if (bar->value() == bar->minimum() && delta > 0) {
            pulled_ += delta;
            if (pulled_ >= kPullDistance) {
                pulled_ = 0;
                pullToRefresh();
            }
        } else {
            pulled_ = 0;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ServersTab::keyPressEvent(QKeyEvent *event) {
    // Key presses get here when the focused child leaves them unhandled. The refresh key depends
    // on the platform, and it shares the pull's path, so it too does nothing during a running
    // pull.
    if (event->matches(QKeySequence::Refresh)) {
        event->accept();
        pullToRefresh();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ServersTab::applyLook() {
    const AppLocalizations &t = *AppLocalizations::of();
    const auto &c = kit::colors();
    heading_->setText(t.availableLocationsTitle());
    kit::setTextColour(*heading_, c.textPrimary);
    favoritesHintText_->setText(t.serversFavoritesEmptyHint());
    kit::setTextColour(*favoritesHintText_, c.textSecondary);
    // The colour is drawn into the pixmap, so a new look needs a new one.
    favoritesHintIcon_->setPixmap(
        design::iconPixmap(design::Icon::favoriteBorder, design::IconSize::hero, c.textSecondary));
}

void ServersTab::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (kit::isLookChange(event) || kit::isLanguageChange(event)) {
        // Only the tab's own labels are redone; the quick-connect section and the list handle the
        // same change themselves.
        applyLook();
    }
}

// The main screen's servers tab: a location picked to connect to goes to the main screen.
QWidget *makeServersTab(const ServersTabHooks &hooks, QWidget *parent) {
    auto *tab = new ServersTab(parent);
    tab->setObjectName(QString::fromLatin1(object_names::kServersTab));
    // The connection keeps its own copy of the hook, so hooks need not outlive this call. With no
    // hook set, choosing a server does nothing here.
    QObject::connect(tab, &ServersTab::serverChosen, tab,
                     [onServerSelected = hooks.onServerSelected](const VpnServerPtr &server) {
                         if (onServerSelected) {
                             onServerSelected(server);
                         }
                     });
    return tab;
}

} // namespace velmor
