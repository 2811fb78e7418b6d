/*
 * Draws the building blocks of the sign-in card: a framed container, a labelled divider and a pair
 * of provider buttons laid out by hand. A click travels from a button to the callback held in the
 * pair's options; nothing here marks a sign-in as running, so the owner reports that through
 * setBusyProvider, which sets the busy and enabled state of both buttons. Each button works out
 * its layout afresh from its width, label and busy state whenever it paints. Colours are read
 * while painting, except where a child widget holds them, and those are reapplied or the child
 * rebuilt on change events.
 */
#include "ui/sign_in/auth_card_shell.h"

#include "design/colors.h"
#include "design/icons.h"
#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/focus_ring.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"

#include <QConicalGradient>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::FontWeight;
using design::Radius;
using design::Spacing;
using design::TypeSize;

namespace {

constexpr double kDividerLabelShare = 0.7;
constexpr int kSpinnerSize = 18;

constexpr QRgb kGoogleBlue = 0xFF4285F4;

// Google's "G" in its own four colours, each on its arc of the ring (degrees counter-clockwise from
// three o'clock, the opening between red and blue at the upper right): blue from the lower right
// up past the bar, red over the top, yellow at the left, green along the bottom.
QBrush googleColours(const QPointF &centre) {
    // The arc begins where the one before it ended, so the table stores end angles alone and its
    // order matters.
    struct Arc {
        qreal end;
        QRgb colour;
    };
    // The gradient's zero point lies in the lower right, where green ends and blue begins. The
    // last end, 304, is this angle plus a full turn, so the arcs cover exactly 0 to 1.
    constexpr qreal start = -56;
    constexpr Arc arcs[] = {{30, kGoogleBlue}, {161, 0xFFEA4335}, {199, 0xFFFBBC05}, {304, 0xFF34A853}};
    // Two stops a hair apart at each meeting: a sharp edge, as in the mark.
    constexpr qreal hair = 1e-4;
    QConicalGradient gradient(centre, start);
    qreal from = 0;
    for (const Arc &arc : arcs) {
        // Turns an angle into a gradient position: blue ends at (30 + 56) / 360 = 0.239, red at
        // 217 / 360 = 0.603, yellow at 0.708 and green at 1.
        const qreal to = (arc.end - start) / 360;
        gradient.setColorAt(from, QColor::fromRgb(arc.colour));
        // The max keeps the closing stop from falling before the opening one if an arc were ever
        // narrower than the hair.
        gradient.setColorAt(std::max(from, to - hair), QColor::fromRgb(arc.colour));
        from = to;
    }
    return gradient;
}

} // namespace

// --- AuthCardShell -------------------------------------------------------------------------------

AuthCardShell::AuthCardShell(QWidget *content, QWidget *parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kAuthCard));
    setMaximumWidth(kMaxWidth);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(Spacing::xxl, Spacing::xxl, Spacing::xxl, Spacing::xxl);
    // The layout makes the content a child of the card, so the card deletes it.
    column->addWidget(content);
}

QColor AuthCardShell::backgroundColor() {
    return kit::colors().background;
}

void AuthCardShell::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Looked up on each paint, so the card stores no colours that could go stale when the look
    // changes.
    const auto &c = kit::colors();
    kit::paintBox(painter, rect(), Radius::card, c.surface, c.border, design::Stroke::hairline);
}

// --- SocialAuthDivider ---------------------------------------------------------------------------

SocialAuthDivider::SocialAuthDivider(QString label, QWidget *parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kSocialAuthDivider));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(Spacing::m);
    // Iterates by reference to the pointer, because the loop fills the array itself.
    for (QFrame *&line : lines_) {
        line = new QFrame(this);
        line->setFixedHeight(design::Stroke::hairline);
        // The rule has no drawing of its own: its background is filled with the palette's Window
        // colour, which applyLook() sets.
        line->setAutoFillBackground(true);
        line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    label_ = new TextBlock(this);
    label_->setFont(kit::brandFont(int(TypeSize::bodySmall)));
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    // The two rules share the spare width equally through their stretch of 1, while the label with
    // stretch 0 takes what its text needs.
    row->addWidget(lines_[0], 1, Qt::AlignVCenter);
    row->addWidget(label_, 0);
    row->addWidget(lines_[1], 1, Qt::AlignVCenter);
    setLabel(label);
    // Must come after the label and both rules exist, since it writes to all three.
    applyLook();
}

void SocialAuthDivider::setLabel(const QString &label) {
    label_->setText(label);
    // Set together with the text so that assistive tools never read out an earlier label.
    label_->setAccessibleName(label);
    updateGeometry();
}

void SocialAuthDivider::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The cap depends on the current width, so it is renewed on each resize: a 333 pixel row gives
    // int(233.1) = 233 pixels. Longer text wraps within that, which leaves room for the rules.
    label_->setMaximumWidth(int(width() * kDividerLabelShare));
}

void SocialAuthDivider::changeEvent(QEvent *event) {
    kit::followChange(event, [this] { applyLook(); });
    QWidget::changeEvent(event);
}

void SocialAuthDivider::applyLook() {
    const auto &c = kit::colors();
    kit::setTextColour(*label_, c.textSecondary);
    for (QFrame *line : lines_) {
        QPalette palette = line->palette();
        palette.setColor(QPalette::Window, c.border);
        line->setPalette(palette);
    }
}

// --- SocialButton --------------------------------------------------------------------------------

SocialButton::Colours SocialButton::coloursOf(NativeSocialProvider provider, bool dark) {
    // The providers' own colours for their buttons.
    if (provider == NativeSocialProvider::apple) {
        // Black and white swap with the look. The fill is returned as the border too, so the
        // outline does not stand out.
        const QColor fill = dark ? QColor(Qt::white) : QColor(Qt::black);
        return {fill, dark ? QColor(Qt::black) : QColor(Qt::white), fill};
    }
    if (dark) {
        return {QColor(0xFF131314), QColor(0xFFE3E3E3), QColor(0xFF8E918F)};
    }
    return {QColor(Qt::white), QColor(0xFF1F1F1F), QColor(0xFF747775)};
}

// The object name is set before makeSpinner(), which derives the spinner's name from it. The mark
// is built once at the origin and moved into place when painting.
SocialButton::SocialButton(NativeSocialProvider provider, bool signUp, QWidget *parent)
    : QPushButton(parent),
      provider_(provider),
      signUp_(signUp),
      mark_(design::brandMarkPath(provider == NativeSocialProvider::google ? design::BrandMark::google
                                                                           : design::BrandMark::apple,
                                  QRectF(0, 0, design::IconSize::medium, design::IconSize::medium))) {
    setObjectName(QString::fromLatin1(provider == NativeSocialProvider::google ? object_names::kSocialGoogleButton
                                                                               : object_names::kSocialAppleButton));
    setFocusPolicy(Qt::StrongFocus);
    setFixedHeight(ControlSize::button);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(kit::brandFont(int(TypeSize::titleSmall), FontWeight::semibold));
    makeSpinner();
    withTvFocus(*this, kit::Corners::all(Radius::box), false);
    makeAccessibleLeaf(*this);
    retranslate();
}

QString SocialButton::label() const {
    const AppLocalizations &t = *AppLocalizations::of();
    if (provider_ == NativeSocialProvider::google) {
        // The intent matters to the busy text alone; the idle label is the same for signing in and
        // signing up.
        if (busy_) {
            return signUp_ ? t.socialGoogleSigningUp() : t.socialGoogleSigningIn();
        }
        return t.socialGoogleContinue();
    }
    if (busy_) {
        return signUp_ ? t.socialAppleSigningUp() : t.socialAppleSigningIn();
    }
    return t.socialAppleContinue();
}

void SocialButton::setBusy(bool busy) {
    // Repeated calls with the same value cost nothing; a real change swaps the label, and the
    // repaint that follows puts the spinner in its place.
    if (busy == busy_) {
        return;
    }
    busy_ = busy;
    spinner_->setVisible(busy_);
    retranslate();
}

QSize SocialButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // Reserves the full icon width even while the smaller spinner shows or no mark exists, so the
    // hint varies with the label and font alone.
    return {metrics.horizontalAdvance(label()) + design::IconSize::medium + Spacing::s + 2 * Spacing::l,
            ControlSize::button};
}

QSize SocialButton::minimumSizeHint() const {
    // Lets a layout squeeze the button far below its label's width; place() then shortens the text
    // with an ellipsis.
    return {ControlSize::button, ControlSize::button};
}

void SocialButton::retranslate() {
    // The painted text comes from place(), but the button's own text is kept equal to it and
    // serves as the accessible name.
    setText(label());
    setAccessibleName(text());
    update();
}

void SocialButton::makeSpinner() {
    // In the button's own foreground, which follows the look.
    kit::retire(spinner_);
    // The colour is handed over at construction, so a new look means a new spinner.
    spinner_ = new BusyIndicator(kSpinnerSize, design::Stroke::emphasis,
                                 coloursOf(provider_, kit::colors().dark).foreground, this);
    spinner_->setObjectName(objectName() + QStringLiteral("Spinner"));
    // A child added to a widget already on screen stays hidden until shown, so a spinner rebuilt
    // during a running sign-in needs this.
    spinner_->setVisible(busy_);
}

void SocialButton::changeEvent(QEvent *event) {
    kit::followChange(
        event,
        [this] {
            makeSpinner();
            // The rebuilt spinner has no position yet; the next paint gives it one.
            update();
        },
        [this] { retranslate(); });
    QPushButton::changeEvent(event);
}

void SocialButton::paintMark(QPainter &painter, const QRectF &box, const QColor &foreground) const {
    // The icon font's glyph: Apple's tinted with the foreground, Google's in its own colours.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The path starts at the origin, so the painter moves instead. The save and restore around
    // this keep the shift and the opacity away from the label drawn afterwards.
    painter.translate(box.topLeft());
    if (provider_ == NativeSocialProvider::google) {
        if (!isEnabled()) {
            // Google's colours are fixed and ignore the foreground, so dimming goes through the
            // painter; Apple's mark is dimmed by the foreground it receives.
            painter.setOpacity(design::kDisabledOpacity);
        }
        // The bar is blue along its whole length: near the ring's centre the arcs would split it.
        const QRectF bounds = mark_.boundingRect();
        QPainterPath band;
        // The band starts just left of the centre and runs past the right edge. For bounds of 20
        // by 20 from the origin it spans x 8 to 28 and y 7.6 to 12.4; intersecting with the mark
        // trims the excess.
        band.addRect(QRectF(bounds.center().x() - 0.1 * bounds.width(), bounds.center().y() - 0.12 * bounds.height(),
                            bounds.width(), 0.24 * bounds.height()));
        painter.fillPath(mark_.subtracted(band), googleColours(bounds.center()));
        painter.fillPath(mark_.intersected(band), QColor::fromRgb(kGoogleBlue));
    } else {
        painter.fillPath(mark_, foreground);
    }
    painter.restore();
}

void SocialButton::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Colours colours = coloursOf(provider_, kit::colors().dark);
    // The busy one keeps its own fill, so that its spinner stands out; the other one is dimmed.
    if (!isEnabled() && !busy_) {
        colours.background = design::ThemeColors::withOpacity(colours.background, design::kDisabledOpacity);
        colours.foreground = design::ThemeColors::withOpacity(colours.foreground, design::kDisabledOpacity);
    } else if (isDown() || underMouse()) {
        colours.background = design::ThemeColors::layer(colours.background, colours.foreground,
                                                        isDown() ? design::kPressedLayer : design::kHoverLayer);
    }
    kit::paintBox(painter, rect(), Radius::box, colours.background, colours.border, design::Stroke::hairline);

    const Placement placed = place();
    if (busy_) {
        // The spinner is a child that paints itself, so here it is only moved to where the mark
        // would be.
        spinner_->setGeometry(placed.mark);
    } else if (!placed.mark.isEmpty()) {
        paintMark(painter, placed.mark, colours.foreground);
    }
    painter.setPen(colours.foreground);
    painter.setFont(font());
    painter.drawText(placed.label, Qt::AlignVCenter | Qt::AlignHCenter, placed.shown);
}

SocialButton::Placement SocialButton::place() const {
    // Mark (or spinner), gap, label: centred together; the label shrinks to what is left. Without
    // the icon font the label stands alone.
    const int markSize = busy_ ? kSpinnerSize : mark_.isEmpty() ? 0 : design::IconSize::medium;
    const int gap = markSize > 0 ? Spacing::s : 0;
    const QFontMetrics metrics(font());
    const int room = width() - 2 * Spacing::l - markSize - gap;
    // The max guards against a button narrower than its padding, where the room would be negative.
    const QString shown = metrics.elidedText(label(), Qt::ElideRight, std::max(0, room));
    const int labelWidth = metrics.horizontalAdvance(shown);
    const int total = markSize + gap + labelWidth;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // For a width of 300, a spinner of 18, a gap of 8 and a label of 74, the total is 100 and the
    // start is 100. Left to right the spinner sits at 100 and the label at 126; right to left the
    // label sits at 100 and the spinner at 182.
    const int start = (width() - total) / 2;
    const int markX = rtl ? width() - start - markSize : start;
    const int labelX = rtl ? start : start + markSize + gap;
    return {QRect(markX, (height() - markSize) / 2, markSize, markSize), QRect(labelX, 0, labelWidth, height()), shown};
}

// --- SocialAuthButtons ---------------------------------------------------------------------------

SocialAuthButtons::SocialAuthButtons(Options options, QWidget *parent) : QWidget(parent), options_(std::move(options)) {
    setObjectName(QString::fromLatin1(object_names::kSocialAuthButtons));
    const bool signUp = options_.intent == NativeSocialIntent::signup;
    google_ = new SocialButton(NativeSocialProvider::google, signUp, this);
    apple_ = new SocialButton(NativeSocialProvider::apple, signUp, this);
    connect(google_, &QPushButton::clicked, this, [this] {
        // Ignores clicks while either provider is busy, in addition to the buttons being disabled
        // then.
        if (!busy_ && options_.onGoogle) {
            options_.onGoogle();
        }
    });
    connect(apple_, &QPushButton::clicked, this, [this] {
        if (!busy_ && options_.onApple) {
            options_.onApple();
        }
    });
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Run once with no provider so that a button without a callback starts out disabled.
    setBusyProvider(std::nullopt);
    setShown(options_.showGoogle, options_.showApple);
}

SocialButton *SocialAuthButtons::button(NativeSocialProvider provider) const {
    return provider == NativeSocialProvider::google ? google_ : apple_;
}

void SocialAuthButtons::setBusyProvider(std::optional<NativeSocialProvider> provider) {
    busy_ = provider;
    for (SocialButton *b : {google_, apple_}) {
        // An empty optional equals no provider, so passing nullopt clears both busy states.
        b->setBusy(provider == b->provider());
        b->setEnabled(!provider && (b == google_ ? bool(options_.onGoogle) : bool(options_.onApple)));
    }
}

void SocialAuthButtons::setShown(bool google, bool apple) {
    // The flags are stored first because shownInOrder(), and through it the height and arrange(),
    // reads them from the options.
    options_.showGoogle = google;
    options_.showApple = apple;
    google_->setVisible(google);
    apple_->setVisible(apple);
    // The tab order follows the order on screen.
    const auto order = shownInOrder();
    if (order.size() == 2) {
        setTabOrder(order[0], order[1]);
    }
    setVisible(google || apple);
    updateGeometry();
    arrange();
}

std::vector<SocialButton *> SocialAuthButtons::shownInOrder() const {
    const bool appleFirst = options_.appleFirst.value_or(true);
    std::vector<SocialButton *> order;
    for (SocialButton *b : appleFirst ? std::array{apple_, google_} : std::array{google_, apple_}) {
        if (b == google_ ? options_.showGoogle : options_.showApple) {
            order.push_back(b);
        }
    }
    return order;
}

int SocialAuthButtons::heightForWidth(int width) const {
    const auto count = int(shownInOrder().size());
    if (count == 0) {
        return 0;
    }
    // Uses the same test as arrange(), and the two must agree or the buttons would not fit the
    // height. With both shown, 420 pixels give one button's height and 419 give two plus a gap; a
    // single button has one height at any width.
    if (width >= kRowFromWidth && count > 1) {
        return ControlSize::button;
    }
    return count * ControlSize::button + (count - 1) * Spacing::m;
}

QSize SocialAuthButtons::sizeHint() const {
    return {kRowFromWidth, heightForWidth(kRowFromWidth)};
}

QSize SocialAuthButtons::minimumSizeHint() const {
    // Width 0 never reaches the row threshold, so this is the stacked height.
    return {ControlSize::button, heightForWidth(0)};
}

void SocialAuthButtons::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    arrange();
}

void SocialAuthButtons::arrange() {
    const auto order = shownInOrder();
    const int count = int(order.size());
    inRow_ = width() >= kRowFromWidth && count > 1;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    for (int i = 0; i < count; ++i) {
        if (inRow_) {
            // Whole-number division may leave a spare pixel at the trailing edge.
            const int each = (width() - (count - 1) * Spacing::m) / count;
            const int x = i * (each + Spacing::m);
            // Mirrors the slot for right to left: at width 420 with a gap of 12 each button is 204
            // wide, so the first moves from x 0 to 216 and the second from 216 to 0.
            order[std::size_t(i)]->setGeometry(rtl ? width() - x - each : x, 0, each, ControlSize::button);
        } else {
            order[std::size_t(i)]->setGeometry(0, i * (ControlSize::button + Spacing::m), width(), ControlSize::button);
        }
    }
    const int needed = heightForWidth(width());
    // Fixing the height can trigger another resize and so another call here. The comparison ends
    // that, since the same width then asks for the height already set.
    if (minimumHeight() != needed) {
        setFixedHeight(needed);
    }
}

} // namespace velmor
