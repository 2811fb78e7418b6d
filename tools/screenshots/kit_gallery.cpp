/*
 * Builds gallery pages that show the shared widgets in fixed states. Most makers fill the two
 * columns of page(); the overlay makers put an OverlayHost over backdropPage(), open something on
 * it and call settle(); the two placeholder makers return the widget itself as the root. Texts
 * come from t() and colours from the current theme while the widgets are being built, so catalogue
 * and theme must be in force before a maker is called, as renderFixture() arranges. Handlers do
 * nothing, since the pages are only looked at.
 */
#include "kit_gallery.h"

#include "core/models/vpn_server.h"
#include "core/viewmodels/vpn_viewmodel.h"
#include "design/icons.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "runtime/scheduler.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/connection_cards.h"
#include "ui/common/country_flag.h"
#include "ui/common/focus_ring.h"
#include "ui/common/keyboard_highlight.h"
#include "ui/common/linked_text.h"
#include "ui/common/notice_banner.h"
#include "ui/common/placeholders.h"
#include "ui/common/platform_alert.h"
#include "ui/common/rounded_button.h"
#include "ui/common/server_card.h"
#include "ui/common/server_card_model.h"
#include "ui/common/server_filters.h"
#include "ui/common/settings_rows.h"
#include "ui/common/slide_over_modal.h"
#include "ui/common/status_indicator.h"
#include "ui/common/texts.h"
#include "ui/common/toast.h"
#include "ui/common/velmor_logo.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <chrono>

namespace velmor::screenshots {

using namespace design;

namespace {

// Asks for the catalogue on each call and keeps no reference, so a page built later under another
// language gets that language's texts. A catalogue has to be in scope.
const AppLocalizations &t() {
    return *AppLocalizations::of();
}

// A page with a scrolling column inside `size`.
struct Page {
    std::unique_ptr<QWidget> root;
    // The first column only; further ones are handed back through page()'s `extra` list. It
    // belongs to the layouts under `root` and goes with them.
    QVBoxLayout *column;
};

// With columns = 2 and a list, column 0 lands in `made.column` and column 1 becomes the list's
// first entry, which is what the callers read. Without a list the further columns are still laid
// out, but the caller gets no pointer to them.
Page page(QSize size, int columns = 1, QList<QVBoxLayout *> *extra = nullptr) {
    Page made{std::make_unique<QWidget>(), nullptr};
    made.root->resize(size);
    auto *scroll = new QScrollArea(made.root.get());
    scroll->setObjectName(QStringLiteral("galleryScroll"));
    scroll->setAccessibleName(QStringLiteral("gallery"));
    // Keeps the scroll area out of the focus order, so that focus can only go to the samples
    // inside it.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content grow to the viewport's width. Otherwise it would stay at its size hint and
    // the columns would not fill the page.
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(Spacing::xxl, Spacing::xxl, Spacing::xxl, Spacing::xxl);
    row->setSpacing(Spacing::xxl);
    for (int i = 0; i < columns; ++i) {
        auto *column = new QVBoxLayout;
        column->setSpacing(Spacing::l);
        // The same stretch for each column shares the width between them evenly.
        row->addLayout(column, 1);
        if (i == 0) {
            made.column = column;
        } else if (extra) {
            extra->append(column);
        }
    }
    // Done after the content has its layout, as QScrollArea requires; the scroll area owns the
    // content from here on.
    scroll->setWidget(content);
    auto *outer = new QVBoxLayout(made.root.get());
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    return made;
}

QLabel *caption(const QString &text) {
    auto *label = new QLabel(text);
    // Keeps Qt from guessing at markup, so a caption appears exactly as written.
    label->setTextFormat(Qt::PlainText);
    label->setFont(VelmorTypography::font(TypeSize::label, FontWeight::semibold));
    QPalette palette = label->palette();
    // The colour is read once, when the label is made. This is a plain QLabel, so a later theme
    // change would not reach it.
    palette.setColor(QPalette::WindowText, VelmorTheme::current().colors.textSecondary);
    label->setPalette(palette);
    return label;
}

// Returns the widget with its own type, so a call can sit inside addWidget() and its result can
// still be used for members of the concrete class. Only the object name is set, not the accessible
// name.
template<typename W>
W *named(W *widget, const QString &name) {
    widget->setObjectName(name);
    return widget;
}

// std::nullopt stands for a value the server list did not give, which differs from an empty text
// or a ping of 0. Fields without a parameter keep VpnServer's defaults.
VpnServerPtr server(QString id, std::optional<QString> country, std::optional<QString> city,
                    std::optional<QString> code, double load, std::optional<qint64> ping, bool favorite) {
    auto row = std::make_shared<VpnServer>();
    row->id = std::move(id);
    row->country = std::move(country);
    row->city = std::move(city);
    row->countryCode = std::move(code);
    row->load = load;
    row->ping = ping;
    row->isFavorite = favorite;
    return row;
}

// A view model state connected since `seconds` ago on the process's clock.
std::optional<QString> since(int seconds) {
    // Takes the time from the scheduler and not from QDateTime, so that the start time agrees with
    // the clock the runtime uses. The text is UTC in ISO form without milliseconds, so it can lie
    // up to a second before the exact moment.
    const auto now = runtime::Scheduler::instance().now() - std::chrono::seconds(seconds);
    return QDateTime::fromMSecsSinceEpoch(
               std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(), Qt::UTC)
        .toString(Qt::ISODate);
}

// A page behind overlays: a title and a little text.
std::unique_ptr<QWidget> backdropPage(QSize size) {
    // Makes no OverlayHost; a maker that opens an overlay adds one to the returned root first.
    auto root = std::make_unique<QWidget>();
    root->resize(size);
    auto *column = new QVBoxLayout(root.get());
    column->setContentsMargins(Spacing::xxxl, Spacing::xxxl, Spacing::xxxl, Spacing::xxxl);
    column->setSpacing(Spacing::l);
    auto *title = new Texts(t().navSettings(), {.fontSize = int(TypeSize::display), .weight = FontWeight::bold});
    column->addWidget(title);
    column->addWidget(new StatusIndicator(
        StatusIndicatorState{.status = VpnConnectionStatus::connected, .internetKnownGood = true, .hasNetwork = true}));
    column->addWidget(
        named(new SettingsToggle(t().settingsAutoConnectTitle(), t().settingsAutoConnectDescription(), true, {}),
              QStringLiteral("backdropAutoConnect")));
    column->addWidget(
        named(new SettingsToggle(t().settingsKillSwitchTitle(), t().settingsFirewallKillSwitchDescription(), false, {}),
              QStringLiteral("backdropKillSwitch")));
    // Takes up the spare height, so the rows stay together at the top and do not spread over the
    // page.
    column->addStretch(1);
    return root;
}

// One round without waiting: work already queued by opening an overlay is done, but a timer that
// is not yet due stays pending.
void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

} // namespace

std::unique_ptr<QWidget> makeKitControls(QSize size) {
    QList<QVBoxLayout *> more;
    Page p = page(size, 2, &more);
    QVBoxLayout *left = p.column;
    // Safe to read only because page() was asked for two columns; with one the list would be
    // empty.
    QVBoxLayout *right = more.first();

    left->addWidget(caption(QStringLiteral("VelmorRoundedButton")));
    left->addWidget(named(new VelmorRoundedButton({.labelText = t().commonRetryButton(), .onPressed = [] {}}),
                          QStringLiteral("galleryPrimary")),
                    0, Qt::AlignLeading);
    // The label holds an HTML entity, so this sample shows how the button treats entities in its
    // text.
    left->addWidget(
        named(new VelmorRoundedButton(
                  {.labelText = QStringLiteral("Terms &amp; Conditions"), .onPressed = [] {}, .secondary = true}),
              QStringLiteral("gallerySecondary")),
        0, Qt::AlignLeading);
    // The handler is set here too; only the loading flag sets this button apart from the first
    // one.
    left->addWidget(
        named(new VelmorRoundedButton({.labelText = t().commonRetryButton(), .onPressed = [] {}, .loading = true}),
              QStringLiteral("galleryLoading")),
        0, Qt::AlignLeading);
    // Everything is left at its default, text and handler included, to show the button's shape
    // when it has nothing to say.
    left->addWidget(named(new VelmorRoundedButton({}), QStringLiteral("galleryNoText")), 0, Qt::AlignLeading);

    left->addWidget(caption(QStringLiteral("DashboardCardAction")));
    left->addWidget(named(new DashboardCardAction(t().commonRetryButton(), Icon::refresh, [] {}),
                          QStringLiteral("galleryCardAction")));
    left->addWidget(caption(QStringLiteral("Texts")));
    left->addWidget(new Texts(t().homeLoadingStalledBody(), {.lineHeight = 1.5}));
    // The entities spell an accented letter, an ampersand and a bold tag in escaped form. The
    // sample shows whether the escaped tag is drawn as characters or applied as formatting.
    left->addWidget(new Texts(QStringLiteral("Caf&eacute; &amp; &lt;b&gt;bold&lt;/b&gt; stays text"),
                              {.fontSize = int(TypeSize::titleSmall), .weight = FontWeight::semibold}));
    left->addWidget(caption(QStringLiteral("LinkedText")));
    // Shared by the two samples below. They show the same notice with the same targets and differ
    // only in style: small, centred and secondary in colour first, then body size on the leading
    // side with the default colour and line height.
    const QHash<QString, QString> links{
        {QStringLiteral("terms"), QStringLiteral("https://velmorvpn.example/terms")},
        {QStringLiteral("privacy"), QStringLiteral("https://velmorvpn.example/privacy")}};
    left->addWidget(new LinkedText(t().welcomeTermsNotice(), links,
                                   {.font = VelmorTypography::font(TypeSize::label),
                                    .colour = VelmorTheme::current().colors.textSecondary,
                                    .lineHeight = 1.4,
                                    .alignment = Qt::AlignHCenter}));
    left->addWidget(new LinkedText(t().welcomeTermsNotice(), links,
                                   {.font = VelmorTypography::font(TypeSize::body), .alignment = Qt::AlignLeading}));
    left->addStretch(1);

    right->addWidget(caption(QStringLiteral("VelmorLogo, BusyIndicator")));
    auto *logos = new QHBoxLayout;
    logos->setSpacing(Spacing::l);
    // Three sizes in the default colour, then the hero size again in the in-progress colour for
    // comparison.
    logos->addWidget(new VelmorLogo(IconSize::large));
    logos->addWidget(new VelmorLogo(IconSize::hero));
    logos->addWidget(new VelmorLogo(ControlSize::avatar));
    logos->addWidget(new VelmorLogo(IconSize::hero, VelmorTheme::current().colors.inProgress));
    auto *spinner = new BusyIndicator(ControlSize::spinner, Stroke::emphasis);
    spinner->setObjectName(QStringLiteral("gallerySpinner"));
    spinner->setAccessibleName(t().appTitle());
    logos->addWidget(spinner);
    logos->addStretch(1);
    right->addLayout(logos);

    right->addWidget(caption(QStringLiteral("NoticeBanner")));
    auto *update =
        new NoticeBanner(NoticeBanner::Tone::accent, Icon::info, t().macDirectUpdateAvailable(QStringLiteral("2.4.0")));
    // addAction() is given only an object name, so the label is set afterwards. The accessible
    // name is copied from the label and therefore has to come after setText().
    auto *download = update->addAction(QStringLiteral("macDirectUpdateDownload"));
    download->setText(t().macDirectUpdateDownload());
    download->setAccessibleName(download->text());
    update->addCloseButton(QStringLiteral("macDirectUpdateDismiss"));
    right->addWidget(update);
    auto *error = new NoticeBanner(NoticeBanner::Tone::error, Icon::warning, t().apiNoConnection());
    error->addCloseButton(QStringLiteral("galleryErrorClose"));
    right->addWidget(error);
    auto *mail = new NoticeBanner(NoticeBanner::Tone::accent, Icon::email,
                                  t().emailAuthConfirmBanner(QStringLiteral("someone@velmorvpn.example")));
    mail->addCloseButton(QStringLiteral("emailConfirmationDismiss"));
    right->addWidget(mail);

    right->addWidget(caption(QStringLiteral("DataLoadingWidget")));
    auto *loading = new DataLoadingWidget;
    // Reserves room for the loading widget, since the stretch below it would otherwise claim the
    // spare height of the column.
    loading->setMinimumHeight(ControlSize::avatar * 2);
    right->addWidget(loading);
    right->addStretch(1);
    return std::move(p.root);
}

std::unique_ptr<QWidget> makeKitStatus(QSize size) {
    QList<QVBoxLayout *> more;
    Page p = page(size, 2, &more);
    QVBoxLayout *left = p.column;
    QVBoxLayout *right = more.first();
    // Fields that are not named keep their defaults. The blocked and unreachable samples therefore
    // differ from the first one in the network flags as well as in their own flag.
    const std::vector<StatusIndicatorState> states{
        {.status = VpnConnectionStatus::disconnected, .internetKnownGood = true, .hasNetwork = true},
        {.status = VpnConnectionStatus::disconnected, .blocking = true},
        {.status = VpnConnectionStatus::connecting, .internetKnownGood = true, .hasNetwork = true},
        {.status = VpnConnectionStatus::connected, .internetKnownGood = true, .hasNetwork = true},
        {.status = VpnConnectionStatus::connected, .internetKnownGood = true, .hasNetwork = true, .reconnecting = true},
        {.status = VpnConnectionStatus::disconnected, .serverUnreachable = true},
    };
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(Spacing::l);
    grid->setVerticalSpacing(Spacing::xl);
    for (std::size_t i = 0; i < states.size(); ++i) {
        // Fills the grid row by row, two to a row: index 3 goes to row 1, column 1.
        grid->addWidget(new StatusIndicator(states[i]), int(i / 2), int(i % 2));
    }
    left->addWidget(caption(QStringLiteral("StatusIndicator")));
    left->addLayout(grid);
    left->addWidget(caption(QStringLiteral("ProtocolBadge, ConnectedTime")));
    auto *badges = new QHBoxLayout;
    badges->addWidget(new ProtocolBadge);
    badges->addSpacing(Spacing::l);
    // 3605 seconds is one hour and five seconds, so the hours and the seconds both have something
    // to show while the minutes are zero. The second ConnectedTime below gets no start time at
    // all.
    badges->addWidget(new ConnectedTime(since(3605)));
    badges->addSpacing(Spacing::l);
    badges->addWidget(new ConnectedTime(std::nullopt));
    badges->addStretch(1);
    left->addLayout(badges);
    left->addStretch(1);

    // Only the download speed is set, so the pair shows a card with a value next to one built from
    // the default upload speed.
    VpnUiState connected;
    connected.downloadSpeed = QStringLiteral("12.4 Mbps");
    right->addWidget(caption(QStringLiteral("SpeedCardsPair")));
    right->addWidget(new SpeedCardsPair(connected));
    right->addWidget(caption(QStringLiteral("ServerSelectorCard")));
    // The first three cards step through pings of 39, 99 and 150 ms. The third also has a long
    // country name and no subtitle, which tests how the card fits its text. The last has only a
    // status text in the country field, without flag, ping or title.
    const std::vector<std::pair<ServerSelectorCard::Content, QString>> cards{
        {{.title = QStringLiteral("de-frankfurt"),
          .flagCode = QStringLiteral("de"),
          .country = QStringLiteral("Germany"),
          .subtitle = QStringLiteral("Frankfurt"),
          .pingMs = 39,
          .showPing = true},
         QStringLiteral("gallerySelector1")},
        {{.title = QStringLiteral("gb-london"),
          .flagCode = QStringLiteral("gb"),
          .country = QStringLiteral("United Kingdom"),
          .subtitle = QStringLiteral("London"),
          .pingMs = 99,
          .showPing = true},
         QStringLiteral("gallerySelector2")},
        {{.title = QStringLiteral("xx-nowhere"),
          .flagCode = QStringLiteral("xx"),
          .country = QStringLiteral("Nowhere Land With A Very Long Name"),
          .pingMs = 150,
          .showPing = true},
         QStringLiteral("gallerySelector3")},
        {{.country = t().homeConnectingStatus()}, QStringLiteral("gallerySelector4")},
    };
    // The second half of each pair becomes the object name, so the names in the table have to stay
    // distinct.
    for (const auto &[content, name] : cards) {
        right->addWidget(named(new ServerSelectorCard(content, [] {}), name));
    }
    right->addStretch(1);
    return std::move(p.root);
}

std::unique_ptr<QWidget> makeKitServers(QSize size) {
    QList<QVBoxLayout *> more;
    Page p = page(size, 2, &more);
    QVBoxLayout *left = p.column;
    QVBoxLayout *right = more.first();
    left->addWidget(new ServerFilterTabs(ServerFilterTab::favorites, [](ServerFilterTab) {}));
    left->addWidget(new ServerSearchBar([](const QString &) {}));
    // The three flags are passed on as they are, so a sample can be selected and connecting at
    // once, as the Tokyo one is.
    struct CardSample {
        VpnServerPtr row;
        bool selected;
        bool connected;
        bool connecting;
    };
    // The first two loads, 0.49 and 0.5, are only a hundredth apart, so a card that treats half
    // load specially would show it between these two. Tokyo has no ping, which is a different case
    // from a ping of 0.
    const std::vector<CardSample> samples{
        {server(QStringLiteral("de-frankfurt"), QStringLiteral("Germany"), QStringLiteral("Frankfurt"),
                QStringLiteral("de"), 0.49, 31, true),
         false, false, false},
        {server(QStringLiteral("gb-london"), QStringLiteral("United Kingdom"), QStringLiteral("London"),
                QStringLiteral("gb"), 0.5, 120, false),
         true, false, false},
        {server(QStringLiteral("jp-tokyo"), QStringLiteral("Japan"), QStringLiteral("Tokyo"), QStringLiteral("jp"),
                0.85, std::nullopt, false),
         true, false, true},
    };
    for (const CardSample &s : samples) {
        left->addWidget(new ServerCard(s.row, s.selected, s.connected, s.connecting, resolveServerDisplayName(*s.row),
                                       {[] {}, [] {}, [] {}}));
    }
    left->addStretch(1);

    // Country, city and code are all absent, which leaves resolveServerDisplayName() little more
    // than the id to build a name from.
    const auto connectedRow =
        server(QStringLiteral("wgnetherlands"), std::nullopt, std::nullopt, std::nullopt, 0.0, 12, true);
    right->addWidget(new ServerCard(connectedRow, true, true, false, resolveServerDisplayName(*connectedRow),
                                    {[] {}, [] {}, [] {}}));
    // Edge values together: no city, a load above 1 and a ping of 0.
    const auto unknown = server(QStringLiteral("xx-nowhere"), QStringLiteral("Nowhere"), std::nullopt,
                                QStringLiteral("xx"), 1.3, 0, false);
    right->addWidget(
        new ServerCard(unknown, false, false, false, resolveServerDisplayName(*unknown), {[] {}, [] {}, [] {}}));
    auto *quick = new QVBoxLayout;
    quick->setSpacing(Spacing::m);
    quick->addWidget(new QuickConnectCard({.title = QStringLiteral("Switzerland"),
                                           .latencyText = QStringLiteral("42ms"),
                                           .rowId = QStringLiteral("ch-zurich"),
                                           .countryCode = QStringLiteral("ch"),
                                           .connected = true},
                                          [] {}));
    // No country code is given here, unlike its neighbours. The latency is ready-made text, so
    // "N/A" goes in the same way as a number.
    quick->addWidget(new QuickConnectCard({.title = QStringLiteral("Sweden"),
                                           .latencyText = QStringLiteral("N/A"),
                                           .rowId = QStringLiteral("se-stockholm")},
                                          [] {}));
    quick->addWidget(new QuickConnectCard({.title = QStringLiteral("Brazil"),
                                           .latencyText = QStringLiteral("180ms"),
                                           .rowId = QStringLiteral("br-saopaulo"),
                                           .countryCode = QStringLiteral("br")},
                                          [] {}));
    right->addLayout(quick);
    auto *flags = new QHBoxLayout;
    flags->setSpacing(Spacing::m);
    // Four ways of naming a country: a lower-case code, an upper-case code, no code so that only
    // the id is left, and the code "xx". The third argument is the code; the second stays empty
    // throughout.
    for (const auto &[id, code] :
         std::vector<std::pair<QString, std::optional<QString>>>{{QStringLiteral("x"), QStringLiteral("us")},
                                                                 {QStringLiteral("x"), QStringLiteral("GB")},
                                                                 {QStringLiteral("de-frankfurt"), std::nullopt},
                                                                 {QStringLiteral("x"), QStringLiteral("xx")}}) {
        auto *flag = new CountryFlag(id, std::nullopt, code);
        // Twice the usual flag size in both directions, so that the details can be seen.
        flag->setFixedSize(IconSize::flag * 2, IconSize::flag * 2);
        flags->addWidget(flag);
    }
    flags->addStretch(1);
    right->addLayout(flags);
    right->addStretch(1);
    return std::move(p.root);
}

std::unique_ptr<QWidget> makeKitSettingsRows(QSize size) {
    QList<QVBoxLayout *> more;
    Page p = page(size, 2, &more);
    QVBoxLayout *left = p.column;
    QVBoxLayout *right = more.first();
    // The three headers go from complete to empty: a name with an address, a name made of spaces
    // only, and neither of the two.
    left->addWidget(new ProfileHeader(QStringLiteral("Amira"), QStringLiteral("amira@velmorvpn.example")));
    left->addWidget(new ProfileHeader(QStringLiteral("   "), QStringLiteral("someone@velmorvpn.example")));
    left->addWidget(new ProfileHeader(std::nullopt, std::nullopt));
    left->addWidget(named(
        new SettingsToggle(t().settingsAutoConnectTitle(), t().settingsAutoConnectDescription(), true, [](bool) {}),
        QStringLiteral("galleryToggleOn")));
    left->addWidget(named(new SettingsToggle(t().settingsFirewallKillSwitchTitle(),
                                             t().settingsFirewallKillSwitchDescription(), false, [](bool) {}),
                          QStringLiteral("galleryToggleOff")));
    left->addStretch(1);
    const auto row = [](QString title, QString subtitle, Icon icon, bool soon, const QString &name) {
        auto *made = new AccountActionRow(
            std::move(title), [] {}, icon, std::move(subtitle), soon);
        // The name goes on the inkWell() and not on the row, because that inner widget is the part
        // that takes focus; makeKitFocus() lights the ring on the same one.
        made->inkWell()->setObjectName(name);
        return made;
    };
    right->addWidget(row(t().settingsAccountSecurityTitle(), t().settingsAccountSecurityDescription(), Icon::shield,
                         false, QStringLiteral("galleryAccountSecurity")));
    right->addWidget(row(t().settingsActiveSessionsTitle(), t().settingsActiveSessionsDescription(), Icon::devices,
                         false, QStringLiteral("galleryActiveSessions")));
    right->addWidget(row(t().settingsSplitTunnelTitle(), t().settingsSplitTunnelDescription(), Icon::filterList, true,
                         QStringLiteral("gallerySplitTunnel")));
    right->addWidget(row(t().settingsTrustedNetworksTitle(), t().settingsTrustedNetworksDescription(), Icon::wifi, true,
                         QStringLiteral("galleryTrustedNetworks")));
    right->addStretch(1);
    return std::move(p.root);
}

std::unique_ptr<QWidget> makeKitErrorOccurred(QSize size) {
    // The widget is the root itself, with no page around it, so it has to be given the size
    // directly.
    auto widget = std::make_unique<ErrorOccurredWidget>(QStringLiteral("@apiNoConnection"), [] {});
    widget->resize(size);
    return widget;
}

std::unique_ptr<QWidget> makeKitLoadingStalled(QSize size) {
    // Built with an error text and a retry handler, while the first and third arguments are left
    // empty.
    auto widget =
        std::make_unique<LoadingStalledPlaceholder>(std::nullopt, QStringLiteral("@apiNoConnection"), nullptr, [] {});
    widget->resize(size);
    return widget;
}

std::unique_ptr<QWidget> makeKitFocus(QSize size) {
    QList<QVBoxLayout *> more;
    Page p = page(size, 2, &more);
    QVBoxLayout *left = p.column;
    QVBoxLayout *right = more.first();
    // These pointers are kept, unlike on the other pages, because the loop at the end needs the
    // widgets again to light their focus rings.
    auto *primary = named(new VelmorRoundedButton({.labelText = t().commonRetryButton(), .onPressed = [] {}}),
                          QStringLiteral("galleryFocusButton"));
    left->addWidget(primary, 0, Qt::AlignLeading);
    auto *toggle = named(
        new SettingsToggle(t().settingsAutoConnectTitle(), t().settingsAutoConnectDescription(), true, [](bool) {}),
        QStringLiteral("galleryFocusToggle"));
    left->addWidget(toggle);
    auto *rowWidget = new AccountActionRow(
        t().settingsAccountSecurityTitle(), [] {}, Icon::shield, t().settingsAccountSecurityDescription());
    rowWidget->inkWell()->setObjectName(QStringLiteral("galleryFocusRow"));
    left->addWidget(rowWidget);
    left->addStretch(1);
    auto *card = named(new ServerSelectorCard({.title = QStringLiteral("de-frankfurt"),
                                               .flagCode = QStringLiteral("de"),
                                               .country = QStringLiteral("Germany"),
                                               .subtitle = QStringLiteral("Frankfurt"),
                                               .pingMs = 20,
                                               .showPing = true},
                                              [] {}),
                       QStringLiteral("galleryFocusSelector"));
    right->addWidget(card);
    const auto row = server(QStringLiteral("de-frankfurt"), QStringLiteral("Germany"), QStringLiteral("Frankfurt"),
                            QStringLiteral("de"), 0.3, 20, false);
    auto *serverCard = new ServerCard(row, false, false, false, resolveServerDisplayName(*row), {[] {}, [] {}, [] {}});
    right->addWidget(serverCard);
    auto *tabs = new ServerFilterTabs(ServerFilterTab::all, [](ServerFilterTab) {});
    right->addWidget(tabs);
    auto *action = named(new DashboardCardAction(t().commonRetryButton(), Icon::refresh, [] {}),
                         QStringLiteral("galleryFocusAction"));
    right->addWidget(action);
    right->addStretch(1);

    // Keyboard mode for this page only; each focusable above shows how it looks focused by
    // drawing its ring as though it had focus.
    KeyboardHighlight::instance().setKeyboardMode(true);
    // Keyboard mode belongs to the whole process, so it is switched off again when this page is
    // destroyed; otherwise later fixtures would be drawn in it too. Tying it to the root's end
    // keeps the mode on through the grab, which happens while the widget still exists.
    QObject::connect(p.root.get(), &QObject::destroyed, [] { KeyboardHighlight::instance().setKeyboardMode(false); });
    // Only one widget can hold real focus at a time, so the rings are switched on directly to show
    // them all in one picture. The list names the part that carries the ring, which for the row,
    // the tabs and the server card is an inner widget.
    for (QWidget *focusable : std::initializer_list<QWidget *>{toggle, rowWidget->inkWell(), tabs->firstChip(),
                                                               serverCard->favoriteButton(), primary, action}) {
        // Looks at direct children only, so that the ring of a control nested deeper is not lit by
        // mistake. A widget without such an overlay is passed over and simply shows no ring.
        if (auto *overlay = focusable->findChild<FocusRingOverlay *>(QString(), Qt::FindDirectChildrenOnly)) {
            overlay->setFocused(true);
        }
    }
    return std::move(p.root);
}

std::unique_ptr<QWidget> makeKitAlert(QSize size) {
    auto root = backdropPage(size);
    // The alert is given only the root, so the host has to be in place on it beforehand. The root
    // is its parent and deletes it.
    new OverlayHost(root.get());
    (void)showPlatformAwareError(root.get(), QStringLiteral("@apiNoConnection"));
    // Runs what opening the alert has queued, so the page is returned with the alert in place.
    settle();
    return root;
}

std::unique_ptr<QWidget> makeKitSlideOver(QSize size) {
    auto root = backdropPage(size);
    new OverlayHost(root.get());
    // Made without a parent, filled first, and handed to SlideOverModal::show() once its rows are
    // in.
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(Spacing::xxl, Spacing::xl, Spacing::xxl, Spacing::xl);
    column->setSpacing(Spacing::m);
    struct Row {
        QString title;
        QString description;
        QString name;
    };
    // The rows appear in the order of this table, and the last text of each becomes the toggle's
    // object name. All are built switched on, which fits the DNS row's "on" description.
    for (const Row &row : std::vector<Row>{
             {t().settingsAutoConnectTitle(), t().settingsAutoConnectDescription(), QStringLiteral("panelAutoConnect")},
             {t().settingsVelmorDnsTitle(), t().settingsVelmorDnsOnDescription(), QStringLiteral("panelVelmorDns")},
             {t().settingsAllowLanTitle(), t().settingsAllowLanDescription(), QStringLiteral("panelAllowLan")},
             {t().settingsUsageStatisticsTitle(), t().settingsUsageStatisticsDescription(),
              QStringLiteral("panelUsageStatistics")}}) {
        column->addWidget(named(new SettingsToggle(row.title, row.description, true, [](bool) {}), row.name));
    }
    column->addStretch(1);
    (void)SlideOverModal::show(root.get(), t().settingsAccountSecurityTitle(), Icon::shield, body);
    settle();
    return root;
}

std::unique_ptr<QWidget> makeKitToastAndBanner(QSize size) {
    auto root = backdropPage(size);
    new OverlayHost(root.get());
    // Banner and toast are opened on the same host, so the picture also shows how the two share
    // the page.
    auto *banner =
        new NoticeBanner(NoticeBanner::Tone::accent, Icon::info, t().macDirectUpdateAvailable(QStringLiteral("2.4.0")));
    banner->addCloseButton(QStringLiteral("bannerClose"));
    (void)showBanner(root.get(), banner);
    (void)showToast(root.get(), t().settingsSplitTunnelComingSoon(), OverlayOptions{}.duration, t().commonRetryButton(),
                    [] {});
    // One call after both openings is enough, as it handles whatever either of them queued.
    settle();
    return root;
}

} // namespace velmor::screenshots
