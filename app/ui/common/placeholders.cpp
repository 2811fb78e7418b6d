/*
 * Builds the views that stand in for content while it loads, after it fails or when loading
 * stalls. The failed and stalled views keep the messages as they were given and build their
 * visible texts in retranslate, so a language change can translate them again. The stalled view's
 * button is a DashboardCardAction, which paints itself; pressing it runs the caller's retry or,
 * without one, refreshes the session's server list.
 */
#include "ui/common/placeholders.h"

#include "blocs/servers/servers_cubit.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "l10n/localize_message.h"
#include "navigation/session_scope.h"
#include "runtime/async.h"
#include "runtime/errors.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/focus_ring.h"
#include "ui/common/global_utils.h"
#include "ui/common/kit_style.h"
#include "ui/common/rounded_button.h"
#include "ui/common/status_indicator.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace velmor {

namespace {

// The error text's letter spacing.
constexpr qreal kErrorLetterSpacing = 0.7;

// Reloads the server list of the session `context` is in, after the current turn of the loop.
void reloadServers(QWidget *context) {
    std::shared_ptr<ServersCubit> servers;
    // Only StateError is swallowed here; any other error from the lookup passes to the caller.
    try {
        servers = lookup<ServersCubit>(context);
    } catch (const runtime::StateError &) {
        return; // outside a session, or the session is ending: nothing to reload
    }
    runtime::spawn(servers->forceRefresh(), QStringLiteral("stalled placeholder retry"));
}

} // namespace

DataLoadingWidget::DataLoadingWidget(QWidget *parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kDataLoading));
    indicator_ = new BusyIndicator(design::ControlSize::spinner, design::Stroke::emphasis, kit::colors().primary, this);
    indicator_->setObjectName(QString::fromLatin1(object_names::kDataLoadingIndicator));
    // The spinner shows no text, so it is given a name that assistive technology can read.
    indicator_->setAccessibleName(AppLocalizations::of()->appTitle());
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(indicator_, 0, Qt::AlignCenter);
}

DashboardCardAction::DashboardCardAction(QString label, design::Icon icon, std::function<void()> action,
                                         QWidget *parent)
    : QAbstractButton(parent),
      icon_(icon),
      action_(std::move(action)) {
    setFocusPolicy(Qt::StrongFocus);
    // Makes Qt repaint when the pointer enters or leaves, which paintEvent relies on to show and
    // remove the hover layer.
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(kit::brandFont(int(design::TypeSize::titleSmall), design::FontWeight::semibold));
    withTvFocus(*this, kit::Corners::all(design::Radius::box), true);
    connect(this, &QAbstractButton::clicked, this, [this] {
        // An empty action is allowed and makes a press do nothing.
        if (action_) {
            action_();
        }
    });
    setLabel(label);
}

void DashboardCardAction::setLabel(const QString &label) {
    setText(label);
    setAccessibleName(label);
    // sizeHint measures the text, so a new label means the layout has to ask for the size again.
    updateGeometry();
}

// The preferred width is the icon, the gap and the whole label, with padding on both sides; the
// height is fixed.
QSize DashboardCardAction::sizeHint() const {
    return {design::IconSize::button + design::Spacing::s + fontMetrics().horizontalAdvance(text()) +
                2 * design::Spacing::xxl,
            design::ControlSize::button};
}

// The minimum ignores the label, so a layout may make the button narrower than its text, which
// paintEvent then shortens with an ellipsis.
QSize DashboardCardAction::minimumSizeHint() const {
    return {design::ControlSize::button, design::ControlSize::button};
}

void DashboardCardAction::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), design::Radius::box, c.primaryButton, QColor(), 0);
    if (isDown() || underMouse()) {
        // A pressed button is usually under the pointer too, so isDown() is asked first and the
        // pressed opacity replaces the hover one instead of adding to it.
        kit::paintBox(
            painter, QRectF(rect()), design::Radius::box,
            design::ThemeColors::withOpacity(c.onPrimaryButton, isDown() ? design::kPressedLayer : design::kHoverLayer),
            QColor(), 0);
    }
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    const int icon = design::IconSize::button;
    const int gap = design::Spacing::s;
    // What is left for the label after both side margins, the icon and the gap. It goes negative
    // on a very narrow button, hence the clamp to zero below.
    const int available = width() - 2 * design::Spacing::l - icon - gap;
    const QString label = fontMetrics().elidedText(text(), Qt::ElideRight, std::max(0, available));
    const int textWidth = fontMetrics().horizontalAdvance(label);
    // Centres the icon, gap and shortened label as one group and mirrors it in right-to-left
    // layouts. With a width of 200, an icon of 20, a gap of 8 and a label of 72, the group is 100
    // wide and starts at 50. Left to right, the icon is at 50 and the text at 78; right to left,
    // the text is at 50 and the icon at 200 - 50 - 20 = 130, again 8 past the text's end.
    const int start = (width() - (icon + gap + textWidth)) / 2;
    const QRect iconBox(rightToLeft ? width() - start - icon : start, (height() - icon) / 2, icon, icon);
    painter.drawPixmap(iconBox,
                       design::iconPixmap(icon_, icon, c.onPrimaryButton, layoutDirection(), devicePixelRatioF()));
    const QRect textBox(rightToLeft ? start : start + icon + gap, 0, textWidth, height());
    painter.setPen(c.onPrimaryButton);
    painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, label);
}

void DashboardCardAction::keyPressEvent(QKeyEvent *event) {
    // Keys that the kit does not use for activation keep their normal button handling.
    if (!kit::activateByKey(*this, event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

ErrorOccurredWidget::ErrorOccurredWidget(QString message, std::function<void()> refresh, QWidget *parent)
    : QWidget(parent),
      message_(std::move(message)) {
    setObjectName(QString::fromLatin1(object_names::kErrorOccurred));
    text_ = kit::plainLabel(
        this, kit::brandFont(int(design::TypeSize::titleLarge), design::FontWeight::medium, kErrorLetterSpacing),
        object_names::kErrorOccurredText);
    text_->setAlignment(Qt::AlignCenter);
    text_->setWordWrap(true);
    kit::setTextColour(*text_, kit::colors().primaryContainer);
    refresh_ = new VelmorRoundedButton(VelmorRoundedButton::Options{.onPressed = std::move(refresh)}, this);
    refresh_->setObjectName(QString::fromLatin1(object_names::kErrorOccurredRefresh));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(design::Spacing::l, 0, design::Spacing::l, 0);
    column->setSpacing(design::Spacing::xxl);
    // This stretch and the equal one at the end share the spare height, which centres the text and
    // button vertically.
    column->addStretch(1);
    column->addWidget(text_);
    column->addWidget(refresh_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    // The label and button have no wording until this call, so it must come after both are
    // created.
    retranslate();
}

QString ErrorOccurredWidget::shownText() const {
    return text_->text();
}

void ErrorOccurredWidget::changeEvent(QEvent *event) {
    if (kit::isLanguageChange(event)) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void ErrorOccurredWidget::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    // The stored message is localized first and then placed in the surrounding sentence, so both
    // parts come from the same catalogue.
    text_->setText(t.errorOccurredMessage(localizeMessage(message_, t)));
    refresh_->setLabelText(t.commonRefreshButton());
}

LoadingStalledPlaceholder::LoadingStalledPlaceholder(std::optional<QString> title, std::optional<QString> serverError,
                                                     QWidget *parent, std::function<void()> retry)
    : QWidget(parent),
      title_(std::move(title)),
      serverError_(std::move(serverError)),
      retryAction_(std::move(retry)) {
    setObjectName(QString::fromLatin1(object_names::kLoadingStalled));
    auto *page = new QWidget;
    page->setAutoFillBackground(false);
    status_ = new LiveStatusIndicator(page);

    card_ = new QWidget(page);
    card_->setObjectName(QString::fromLatin1(object_names::kLoadingStalledCard));
    card_->setAttribute(Qt::WA_StyledBackground, false);
    hourglass_ = new QLabel(card_);
    hourglass_->setFixedSize(design::IconSize::hero, design::IconSize::hero);
    titleLabel_ = new TextBlock(card_);
    titleLabel_->setFont(kit::brandFont(int(design::TypeSize::title), design::FontWeight::bold));
    titleLabel_->setWordWrap(true);
    titleLabel_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    body_ = new TextBlock(card_);
    body_->setFont(kit::brandFont(int(design::TypeSize::body)));
    body_->setWordWrap(true);
    body_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // Starts without a label because retranslate sets it at the end of the constructor.
    retry_ = new DashboardCardAction(
        QString(), design::Icon::refresh,
        [this] {
            // The choice is made at the press: a retry given by the caller replaces the server
            // list refresh, so the two do not both run.
            if (retryAction_) {
                retryAction_();
            } else {
                reloadServers(this);
            }
        },
        card_);
    retry_->setObjectName(QString::fromLatin1(object_names::kLoadingStalledRetry));
    auto *cardColumn = new QVBoxLayout(card_);
    cardColumn->setContentsMargins(design::Spacing::xxl, design::Spacing::xxl, design::Spacing::xxl,
                                   design::Spacing::xxl);
    cardColumn->setSpacing(design::Spacing::m);
    cardColumn->addWidget(hourglass_, 0, Qt::AlignHCenter);
    cardColumn->addWidget(titleLabel_);
    cardColumn->addWidget(body_);
    cardColumn->addSpacing(design::Spacing::xs);
    cardColumn->addWidget(retry_);

    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(design::Spacing::xxl, design::Spacing::xxxl, design::Spacing::xxl,
                               design::Spacing::xxxl);
    column->setSpacing(design::Spacing::xxxl);
    column->addWidget(status_, 0, Qt::AlignHCenter);
    column->addWidget(card_);
    column->addStretch(1);
    // Caps the width so that a wide window leaves room on both sides of the page.
    page->setMaximumWidth(design::Breakpoint::sheet);

    // Centred on a page that scrolls when it does not fit.
    kit::fillWithCentredPage(*this, page, object_names::kLoadingStalledScroll);

    // The card's own look: a rounded box on the surface.
    card_->installEventFilter(this);
    // Both calls use the card's children, so they come after everything has been built; later
    // changes repeat them through changeEvent.
    applyLook();
    retranslate();
}

QString LoadingStalledPlaceholder::titleText() const {
    return titleLabel_->text();
}

QString LoadingStalledPlaceholder::bodyText() const {
    return body_->text();
}

// Paints the card's box from outside, since the card is a plain QWidget. The filter runs before
// the card handles its paint event and then lets that event continue, and the child widgets are
// drawn afterwards, so the box ends up behind them.
bool LoadingStalledPlaceholder::eventFilter(QObject *watched, QEvent *event) {
    if (watched == card_ && event->type() == QEvent::Paint) {
        QPainter painter(card_);
        const auto &c = kit::colors();
        kit::paintBox(painter, QRectF(card_->rect()), design::Radius::largeCard, c.surface, c.border,
                      design::Stroke::hairline);
    }
    return QWidget::eventFilter(watched, event);
}

void LoadingStalledPlaceholder::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { applyLook(); }, [this] { retranslate(); });
    QWidget::changeEvent(event);
}

void LoadingStalledPlaceholder::applyLook() {
    const auto &c = kit::colors();
    // The colour is fixed in the pixmap when it is made, so a new look needs a new pixmap.
    hourglass_->setPixmap(design::iconPixmap(design::Icon::hourglass, design::IconSize::hero, c.error));
    kit::setTextColour(*titleLabel_, c.textPrimary);
    kit::setTextColour(*body_, c.textSecondary);
    // The event filter reads the colours at paint time, so the card only needs a repaint.
    card_->update();
}

void LoadingStalledPlaceholder::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    // A title given by the caller stays the same in every language; without one, the catalogue's
    // title is used and follows the language.
    titleLabel_->setText(title_.value_or(t.homeLoadingStalledTitle()));
    // A missing and an empty server error are treated alike and show the general text. Otherwise
    // the error is resolved against the current catalogue before it is put into the sentence, so a
    // message token appears as readable text.
    if (serverError_ && !serverError_->isEmpty()) {
        body_->setText(t.homeLoadingStalledServerError(resolveLocalizedMessage(t, *serverError_)));
    } else {
        body_->setText(t.homeLoadingStalledBody());
    }
    retry_->setLabel(t.commonRetryButton());
}

} // namespace velmor
