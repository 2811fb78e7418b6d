/*
 * Builds the widget that lists an account's registered devices and carries out the removal of one
 * device or of all. The constructor starts two independent loads, the device identity and the
 * list, and each stores its result in members and calls render(), which redraws the texts and rows
 * from those members alone. The member coroutines take a liveness guard before their first await,
 * because the widget can be deleted while a request or a question is pending. removeDevice() and
 * signOutAllDevices() share asking_, so one question is open at a time, and both end this device's
 * session when its own registration has gone.
 */
#include "ui/settings/device_list_block.h"

#include "blocs/auth/auth_cubit.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/settings.h"
#include "design/icons.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "navigation/session_scope.h"
#include "services/vpn_service.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/kit_style.h"
#include "ui/common/pill_label.h"
#include "ui/common/slide_over_modal.h"
#include "ui/common/text_block.h"
#include "ui/common/toast.h"
#include "ui/main/first_run_dialogs.h"
#include "ui/object_names.h"
#include "ui/settings/settings_card.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>

namespace velmor {

namespace {

// The count badge: the accent on a light wash of itself, as the other badges.
constexpr double kBadgeFillOpacity = 0.12;

QString name(const char *objectName) {
    return QString::fromLatin1(objectName);
}

// A question with Cancel and a red action; none when dismissed or without a window to ask in.
runtime::Task<std::optional<bool>> askDestructive(QWidget *context, PromptCard::Names names,
                                                  std::function<PromptCard::Texts()> texts) {
    // The host is looked up before the card is created, so the early return leaves no card without
    // an owner.
    OverlayHost *host = OverlayHost::of(context);
    if (!host) {
        co_return std::nullopt;
    }
    auto *card = new PromptCard(names, std::move(texts), false);
    design::setButtonRole(*card->filledButton(), design::ButtonRole::danger);
    // Enter on an opened question does not destroy anything.
    card->setFocusProxy(card->outlinedButton());
    const QVariant answer = co_await host->open(card, OverlayOptions{.kind = OverlayKind::dialog, .from = context});
    // An invalid answer means the question was closed without a choice. It stays distinct from an
    // explicit false here, and the callers below then fold both into a refusal.
    if (!answer.isValid()) {
        co_return std::nullopt;
    }
    co_return answer.toBool();
}

runtime::Task<bool> confirmSignOutAll(QWidget *context, qint64 count) {
    // Named: GCC 12 destroys a closure inside a co_await expression twice.
    std::function<PromptCard::Texts()> texts = [count] {
        // The localizations are read inside the closure, so each call gives the texts in the
        // language current at that moment.
        const auto t = AppLocalizations::of();
        return PromptCard::Texts{t->devicesSignOutAllTitle(), t->devicesSignOutAllBody(count), t->commonCancelButton(),
                                 t->devicesSignOutAllConfirm()};
    };
    const auto answer = co_await askDestructive(
        context, {object_names::kSignOutAllDialog, object_names::kSignOutAllCancel, object_names::kSignOutAllConfirm},
        std::move(texts));
    // A dismissed question and a missing window both arrive as nullopt and count as a refusal, so
    // nothing is destroyed without an explicit yes.
    co_return answer.value_or(false);
}

} // namespace

runtime::Task<bool> confirmRemoveDevice(QWidget *context, QString title) {
    // Named: GCC 12 destroys a closure inside a co_await expression twice.
    std::function<PromptCard::Texts()> texts = [title] {
        const auto t = AppLocalizations::of();
        return PromptCard::Texts{t->deviceRemoveConfirmTitle(title), t->deviceRemoveConfirmBody(),
                                 t->commonCancelButton(), t->deviceRemoveConfirmButton()};
    };
    const auto answer = co_await askDestructive(
        context,
        {object_names::kRemoveDeviceDialog, object_names::kRemoveDeviceCancel, object_names::kRemoveDeviceConfirm},
        std::move(texts));
    co_return answer.value_or(false);
}

DeviceSources DeviceSources::of(const QWidget *context) {
    DeviceSources sources;
    sources.service = std::make_shared<VpnService>();
    sources.identity = [] { return DeviceIdentityService::current(); };
    sources.adopted = [] { return Settings::of()->getDeviceUuidAdopted(); };
    // The closures hold the cubits weakly: these sources do not prolong a cubit's life, and a call
    // made after it has gone does nothing.
    std::weak_ptr<AuthCubit> auth = lookup<AuthCubit>(context);
    sources.endOwnSession = [auth] {
        if (const auto held = auth.lock()) {
            held->signOutEndedSession();
        }
    };
    std::weak_ptr<WireGuardCubit> engine = lookup<WireGuardCubit>(context);
    sources.leaveTunnel = [engine]() -> runtime::Task<void> {
        // The strong reference lives in the coroutine frame and keeps the cubit alive until the
        // disconnect has finished.
        const auto held = engine.lock();
        // Every state other than disconnected leads to a disconnect, so a tunnel that is still
        // coming up is taken down too.
        if (held && held->state().connectionState != VpnConnectionState::disconnected) {
            co_await held->onDisconnectPressed();
        }
    };
    return sources;
}

DeviceListBlock::DeviceListBlock(DeviceSources sources, QWidget *parent)
    : QWidget(parent),
      sources_(std::move(sources)) {
    // Empty confirmations are filled in here, which is why the coroutines below call them without
    // a test. leaveTunnel and endOwnSession get no default and are tested before use.
    if (!sources_.confirmRemove) {
        sources_.confirmRemove = confirmRemoveDevice;
    }
    if (!sources_.confirmSignOutAll) {
        sources_.confirmSignOutAll = confirmSignOutAll;
    }
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(design::Spacing::m);

    auto *header = new QHBoxLayout;
    header->setSpacing(design::Spacing::s);
    icon_ = new QLabel(this);
    title_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::titleSmall), design::FontWeight::semibold));
    badge_ = new PillLabel(this);
    badge_->setObjectName(QString::fromLatin1(object_names::kDevicesBadge));
    badge_->setFont(kit::brandFont(int(design::TypeSize::label), design::FontWeight::semibold));
    // "3 / 10" reads left to right in every language.
    badge_->setLayoutDirection(Qt::LeftToRight);
    header->addWidget(icon_);
    header->addWidget(title_, 1);
    header->addWidget(badge_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    spinner_ = new BusyIndicator(design::ControlSize::spinner / 2, design::Stroke::emphasis, this);
    spinner_->setObjectName(name(object_names::kDevicesSpinner));
    column->addWidget(spinner_, 0, Qt::AlignHCenter);
    none_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::body)), object_names::kDevicesNone);
    none_->setWordWrap(true);
    column->addWidget(none_);
    rowsBox_ = new QWidget(this);
    rows_ = new QVBoxLayout(rowsBox_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(design::Spacing::s);
    column->addWidget(rowsBox_);

    signOutAll_ = new QPushButton(this);
    signOutAll_->setObjectName(name(object_names::kDevicesSignOutAll));
    signOutAll_->setFixedHeight(design::ControlSize::button);
    signOutAll_->setFont(kit::brandFont(int(design::TypeSize::titleSmall), design::FontWeight::semibold));
    design::setButtonRole(*signOutAll_, design::ButtonRole::danger);
    // A layout inside the button centres the spinner over it; render() blanks the button's text
    // while the spinner shows.
    auto *inside = new QHBoxLayout(signOutAll_);
    inside->setContentsMargins(0, 0, 0, 0);
    signOutAllSpinner_ = new BusyIndicator(design::IconSize::large, design::Stroke::emphasis,
                                           design::VelmorTheme::dark().colors.textPrimary, signOutAll_);
    inside->addWidget(signOutAllSpinner_, 0, Qt::AlignCenter);
    signOutAllSpinner_->hide();
    connect(signOutAll_, &QPushButton::clicked, this,
            [this] { runtime::spawn(signOutAllDevices(), QStringLiteral("sign out all devices")); });
    column->addWidget(signOutAll_);

    // This first render() draws the texts and the empty state before any load has answered.
    applyLook();
    render();
    runtime::spawn(loadIdentity(), QStringLiteral("device identity"));
    // The first load right after the start, then one every 30 s while the block lives.
    QPointer<DeviceListBlock> self(this);
    // The posted call may run after the block was deleted, so it holds a QPointer and tests it
    // instead of capturing a bare this.
    runtime::Scheduler::instance().post([self] {
        if (self) {
            runtime::spawn(self->loadDevices(), QStringLiteral("device list"));
        }
    });
    refresh_ = runtime::Scheduler::instance().periodic(
        kRefreshInterval, [this] { runtime::spawn(loadDevices(), QStringLiteral("device list")); });
}

DeviceListBlock::~DeviceListBlock() = default;

// The identity is passed as null until loadIdentity() has stored one. The result is worked out
// anew on each call, so the marking is right whichever of the two loads finishes first.
std::optional<QString> DeviceListBlock::thisDevice() const {
    return thisDeviceId(listing_.devices, identity_ ? &*identity_ : nullptr, adopted_);
}

// The pointer is good only until the next render(), which empties the map and schedules the old
// buttons for deletion.
QPushButton *DeviceListBlock::removeButton(const QString &id) const {
    return removeButtons_.value(id);
}

runtime::Task<void> DeviceListBlock::loadIdentity() {
    const auto guard = liveness_.guard();
    try {
        DeviceIdentity identity = co_await sources_.identity();
        const bool adopted = sources_.adopted();
        if (!guard) {
            co_return;
        }
        // Both values are set before render(), since thisDevice() reads them together.
        identity_ = std::move(identity);
        adopted_ = adopted;
        render();
    } catch (...) {
        // No row is marked as this device then.
    }
}

runtime::Task<void> DeviceListBlock::loadDevices() {
    const auto guard = liveness_.guard();
    const int number = loads_.begin();
    // A local copy keeps the service alive for the whole request, even if the block and its
    // sources_ are destroyed meanwhile.
    const auto service = sources_.service;
    render();
    std::optional<DeviceListing> answer;
    try {
        // Reading the answer sits inside the try as well, so an answer that makes
        // readDeviceListing() throw is handled like a failed request.
        answer = readDeviceListing(co_await service->listDevices());
    } catch (...) {
        // The previous list stays; the next tick tries again.
    }
    if (!guard) {
        co_return;
    }
    // Loads can overlap, for example a timer tick during the reload after a removal. The number
    // from begin() lets accept() turn down an answer that a newer one has overtaken.
    if (answer && loads_.accept(number)) {
        listing_ = std::move(*answer);
    }
    // Runs for failed and rejected loads too; otherwise this load would go on counting as running
    // and the spinner would stay.
    loads_.end(number);
    render();
}

// The arguments are taken by value because they must outlive the suspensions: the row whose button
// started the removal can be rebuilt while the question is open.
runtime::Task<void> DeviceListBlock::removeDevice(QString id, QString title, bool thisDevice) {
    if (asking_) {
        co_return;
    }
    const auto guard = liveness_.guard();
    asking_ = true;
    const bool confirmed = co_await sources_.confirmRemove(this, title);
    // The guard is tested before asking_ is written, because that flag is a member of a block that
    // may be gone.
    if (!guard) {
        co_return;
    }
    // asking_ covers the question only, not the request that follows.
    asking_ = false;
    if (!confirmed) {
        co_return;
    }
    const auto service = sources_.service;
    // Removing another device leaves this device's tunnel up.
    if (thisDevice && sources_.leaveTunnel) {
        co_await sources_.leaveTunnel();
    }
    bool removed = false;
    // A failure is only recorded here, so that the guard is tested once for both outcomes before
    // the block is used again.
    try {
        co_await service->removeDevice(id);
        removed = true;
    } catch (...) {
    }
    if (!guard) {
        if (removed && thisDevice && sources_.endOwnSession) {
            sources_.endOwnSession();
        }
        co_return;
    }
    if (!removed) {
        toast(AppLocalizations::of()->deviceRemoveFailed());
        co_return;
    }
    // For this device there is no success message and no reload: the session ends and the panel
    // closes.
    if (thisDevice) {
        endOwnSession();
        co_return;
    }
    toast(AppLocalizations::of()->deviceRemoved());
    // The row is not taken out locally; the fresh list from the backend decides what is shown.
    co_await loadDevices();
}

runtime::Task<void> DeviceListBlock::signOutAllDevices() {
    // Two flags cover two phases: asking_ the open question, signingOutAll_ the work after a yes.
    // A press in either phase is ignored.
    if (signingOutAll_ || asking_) {
        co_return;
    }
    const auto guard = liveness_.guard();
    asking_ = true;
    const bool confirmed = co_await sources_.confirmSignOutAll(this, listing_.count);
    if (!guard) {
        co_return;
    }
    asking_ = false;
    if (!confirmed) {
        co_return;
    }
    const auto service = sources_.service;
    // Copied before the long awaits, so the session can still be ended when the block has been
    // deleted by the time the backend answers.
    const auto endSession = sources_.endOwnSession;
    signingOutAll_ = true;
    render();
    if (sources_.leaveTunnel) {
        co_await sources_.leaveTunnel();
    }
    bool done = false;
    try {
        co_await service->removeAllDevices();
        done = true;
    } catch (...) {
    }
    // The devices are already signed out if the request succeeded, so the session ends even
    // without the block. There is no panel left to close and nothing to redraw.
    if (!guard) {
        if (done && endSession) {
            endSession();
        }
        co_return;
    }
    // Cleared for both outcomes, so after a failure the button is enabled again for another try.
    signingOutAll_ = false;
    render();
    if (done) {
        endOwnSession();
    } else {
        toast(AppLocalizations::of()->devicesSignOutFailed());
    }
}

void DeviceListBlock::endOwnSession() {
    if (sources_.endOwnSession) {
        sources_.endOwnSession();
    }
    // Outside a slide-over modal only the session ends.
    if (SlideOverModal *modal = SlideOverModal::of(this)) {
        modal->closeWith();
    }
}

void DeviceListBlock::toast(const QString &message) {
    // Without an overlay host the message is dropped silently.
    if (OverlayHost::of(this)) {
        (void)showToast(this, message);
    }
}

// Redraws from the members and keeps no state of its own, so it must follow each change to the
// listing, the identity or the busy flags.
void DeviceListBlock::render() {
    const AppLocalizations &t = *AppLocalizations::of();
    const auto &c = kit::colors();
    title_->setText(t.devicesRegisteredTitle());
    badge_->setText(QString::number(listing_.count) + QStringLiteral(" / ") + QString::number(listing_.limit));
    badge_->setAccessibleName(badge_->text());
    // At most one of spinner, empty note and rows is visible. A refresh of a filled list also
    // hides the rows until the load ends.
    const bool loading = loads_.loading();
    spinner_->setVisible(loading);
    none_->setVisible(!loading && listing_.devices.isEmpty());
    none_->setText(t.devicesNone());
    rowsBox_->setVisible(!loading && !listing_.devices.isEmpty());

    removeButtons_.clear();
    // takeAt() hands over the layout item but not its widget, so both are disposed of. The widget
    // goes through deleteLater() because render() may run inside the click of a button in that
    // very row; hide() takes it off the screen until then.
    while (QLayoutItem *item = rows_->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const std::optional<QString> self = thisDevice();
    const QString localeTag = t.localeName();
    // Read once, so all rows count their "last used" text from the same instant.
    const QDateTime now =
        sources_.now ? sources_.now() : QDateTime::fromMSecsSinceEpoch(runtime::Scheduler::instance().nowMs());
    int unnamed = 0;
    for (const DeviceRow &device : listing_.devices) {
        // A device the backend listed without an id has nothing to remove it by.
        const std::optional<QString> &id = device.id;
        const QString title = shownDeviceTitle(device, t.deviceUnknownId());
        const bool mine = isThisDevice(device, self);
        const QString lastUsed = deviceLastUsedLabel(t, localeTag, device.lastUsedOn, now);
        const QString locations = t.deviceLocationCount(device.peerCount);
        const QString details =
            mine ? t.deviceDetailsThisDevice(lastUsed, locations) : t.deviceDetails(lastUsed, locations);

        auto *card = new SettingsCard(design::Radius::box, SettingsCard::Fill::page, rowsBox_);
        // Rows without an id are numbered from 1 in list order at each render: two of them become
        // noId1 and noId2 after the prefix.
        card->setObjectName(QString::fromLatin1(object_names::kDeviceRowPrefix) +
                            (id ? *id : QStringLiteral("noId%1").arg(++unnamed)));
        auto *row = new QHBoxLayout;
        row->setContentsMargins(design::Spacing::l, design::Spacing::m, design::Spacing::s, design::Spacing::m);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(design::Spacing::xxs / 2);
        // From here to the end of the loop body this variable hides the name() helper, which
        // therefore cannot be called below.
        auto *name = new TextBlock(card);
        name->setFont(kit::brandFont(int(design::TypeSize::body), design::FontWeight::medium));
        name->setElideMode(Qt::ElideRight);
        name->setText(title);
        kit::setTextColour(*name, c.textPrimary);
        auto *line = new TextBlock(card);
        line->setFont(kit::brandFont(int(design::TypeSize::label)));
        line->setWordWrap(true);
        line->setText(details);
        kit::setTextColour(*line, c.textSecondary);
        texts->addWidget(name);
        texts->addWidget(line);
        row->addLayout(texts, 1);
        card->rows()->addLayout(row);
        rows_->addWidget(card);
        // The card is already in the layout, so such a device is still listed, just without a
        // remove button.
        if (!id) {
            continue;
        }
        auto *remove = new QPushButton(card);
        remove->setObjectName(QString::fromLatin1(object_names::kDeviceRemovePrefix) + *id);
        design::setButtonRole(*remove, design::ButtonRole::text);
        remove->setIcon(design::icon(design::Icon::close, c.error));
        remove->setToolTip(t.deviceRemoveTooltip());
        remove->setAccessibleName(t.deviceRemoveTooltip());
        // All remove buttons share one accessible name; the description tells a screen reader
        // which device is meant.
        remove->setAccessibleDescription(title);
        remove->setFixedSize(design::ControlSize::minTarget, design::ControlSize::minTarget);
        // Copies are captured because id and device refer into listing_, which the next accepted
        // load replaces. Whether the row is this device is also fixed as drawn.
        connect(remove, &QPushButton::clicked, this, [this, removalId = *id, title, mine] {
            runtime::spawn(removeDevice(removalId, title, mine), QStringLiteral("remove device"));
        });
        row->addWidget(remove, 0, Qt::AlignVCenter);
        // If two rows had the same id, the map would keep the later button, though both would
        // work.
        removeButtons_.insert(*id, remove);
    }

    signOutAll_->setEnabled(!signingOutAll_);
    signOutAll_->setText(signingOutAll_ ? QString() : t.devicesSignOutAllTitle());
    // Stays set while the visible text is blank, so the busy button can still be announced.
    signOutAll_->setAccessibleName(t.devicesSignOutAllTitle());
    signOutAllSpinner_->setVisible(signingOutAll_);
}

// Sets only the colours of the lasting widgets; the rows take theirs in render(). A look change
// therefore needs both calls, a language change just render().
void DeviceListBlock::applyLook() {
    const auto &c = kit::colors();
    icon_->setPixmap(design::iconPixmap(design::Icon::devices, design::IconSize::medium, c.accent));
    kit::setTextColour(*title_, c.textPrimary);
    badge_->setColours(c.accent, design::ThemeColors::withOpacity(c.accent, kBadgeFillOpacity));
    kit::setTextColour(*none_, c.textSecondary);
}

void DeviceListBlock::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (kit::isLookChange(event)) {
        applyLook();
        render();
    } else if (kit::isLanguageChange(event)) {
        render();
    }
}

} // namespace velmor
