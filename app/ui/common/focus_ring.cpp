/*
 * Draws keyboard focus through a transparent child laid over the host widget. The overlay shows
 * only while focused_ is set and KeyboardHighlight reports keyboard mode; a change of either
 * reaches refresh(), which settles visibility, stacking and the optional shadow. Focus is either
 * told through setFocused(), as TvFocusRing does, or taken from a widget's focus events through
 * followFocusOf(), as TvFocusInkWell and withTvFocus() do. Everything hangs on the event filter,
 * which also keeps the overlay at the host's size.
 */
#include "ui/common/focus_ring.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "ui/common/keyboard_highlight.h"
#include "ui/common/kit_style.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace velmor {

namespace {

// The veil of a focused filled button, and its shadow's strength.
constexpr double kVeilOpacity = 0.22;
constexpr double kRaisedShadowOpacity = 0.45;

} // namespace

FocusRingOverlay::Style FocusRingOverlay::ring() {
    return Style{design::Stroke::focusRing, false, false};
}

FocusRingOverlay::Style FocusRingOverlay::button(bool fill) {
    return Style{design::Stroke::focusButton, fill, fill};
}

FocusRingOverlay::FocusRingOverlay(QWidget *host, qreal radius, Style style)
    : FocusRingOverlay(host, kit::Corners::all(radius), style) {}

FocusRingOverlay::FocusRingOverlay(QWidget *host, kit::Corners corners, Style style)
    : QWidget(host),
      host_(host),
      corners_(corners),
      style_(style) {
    setObjectName(QStringLiteral("focusRingOverlay"));
    // The overlay covers the whole host, so mouse events have to pass through it for the host to
    // stay clickable.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(host->rect());
    host->installEventFilter(this);
    connect(&KeyboardHighlight::instance(), &KeyboardHighlight::modeChanged, this, [this] { refresh(); });
    raise();
    // focused_ is still false, so this hides the overlay explicitly; otherwise it would become
    // visible together with its host.
    refresh();
}

void FocusRingOverlay::setFocused(bool focused) {
    if (focused_ == focused) {
        return;
    }
    focused_ = focused;
    refresh();
}

void FocusRingOverlay::followFocusOf(QWidget *source) {
    // The constructor's filter on the host is needed for resizing too, so it is neither removed
    // nor installed a second time when the host is the focus source.
    if (source_ && source_ != host_) {
        source_->removeEventFilter(this);
    }
    source_ = source;
    if (source && source != host_) {
        source->installEventFilter(this);
    }
    // The source may have gained focus before it was followed, in which case no FocusIn will come;
    // its present state is therefore read here. A null source counts as unfocused.
    setFocused(source && source->hasFocus());
}

void FocusRingOverlay::setCorners(kit::Corners corners) {
    corners_ = corners;
    update();
}

bool FocusRingOverlay::ringShown() const {
    return focused_ && KeyboardHighlight::instance().keyboardMode();
}

void FocusRingOverlay::refresh() {
    const bool shown = ringShown();
    setVisible(shown);
    if (shown) {
        raise();
        update();
    }
    // raisedShown_ limits this to real flips, so repeated refreshes do not rebuild the shadow. A
    // widget holds one graphics effect and owns it: setting the shadow replaces any effect the
    // host had, and setting null deletes the shadow.
    if (style_.raised && host_ && shown != raisedShown_) {
        raisedShown_ = shown;
        if (shown) {
            auto *shadow = new QGraphicsDropShadowEffect(host_);
            shadow->setBlurRadius(2 * design::Effects::raisedElevation);
            shadow->setOffset(0, design::Effects::raisedElevation / 2.0);
            shadow->setColor(design::ThemeColors::withOpacity(TvFocusRing::colorOf(), kRaisedShadowOpacity));
            host_->setGraphicsEffect(shadow);
        } else {
            host_->setGraphicsEffect(nullptr);
        }
    }
}

bool FocusRingOverlay::eventFilter(QObject *watched, QEvent *event) {
    if (watched == host_) {
        switch (event->type()) {
        case QEvent::Resize:
            setGeometry(host_->rect());
            break;
        case QEvent::ChildAdded:
            // Later children stay beneath the ring.
            raise();
            break;
        default:
            break;
        }
    }
    // A separate test, not an else branch, because host and source can be the same widget and its
    // events then matter to both blocks.
    if (source_ && watched == source_.data()) {
        if (event->type() == QEvent::FocusIn) {
            setFocused(true);
        } else if (event->type() == QEvent::FocusOut) {
            setFocused(false);
        }
    }
    // The filter only observes; returning false lets the host and source handle their events as
    // usual.
    return false;
}

void FocusRingOverlay::paintEvent(QPaintEvent *) {
    // Repeats the test from refresh(), so an overlay made visible by other means, such as a direct
    // show(), still paints nothing.
    if (!ringShown()) {
        return;
    }
    QPainter painter(this);
    const QColor veil = style_.veil ? design::ThemeColors::withOpacity(Qt::white, kVeilOpacity) : QColor();
    kit::paintBox(painter, QRectF(rect()), corners_, layoutDirection() == Qt::RightToLeft, veil, TvFocusRing::colorOf(),
                  style_.width);
}

TvFocusRing::TvFocusRing(bool focused, qreal radius, QWidget *child, QWidget *parent) : QWidget(parent), child_(child) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    // No larger than the child can be, so the ring hugs it instead of the space a layout hands out.
    layout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    // The overlay is a child but not part of the layout: it takes its geometry from this widget's
    // rectangle, not from a layout cell.
    overlay_ = new FocusRingOverlay(this, radius, FocusRingOverlay::ring());
    overlay_->setFocused(focused);
}

void TvFocusRing::setFocused(bool focused) {
    overlay_->setFocused(focused);
}

bool TvFocusRing::ringShown() const {
    return overlay_->ringShown();
}

QColor TvFocusRing::colorOf(bool dark) {
    return design::VelmorTheme::of(dark).colors.focusRing;
}

QColor TvFocusRing::colorOf() {
    return kit::colors().focusRing;
}

TvFocusInkWell::TvFocusInkWell(qreal radius, std::function<void()> onTap, QWidget *child, QWidget *parent)
    : QAbstractButton(parent),
      radius_(radius),
      child_(child) {
    // Makes Qt repaint the widget when the pointer enters or leaves, which the hover tint in
    // paintEvent() depends on.
    setAttribute(Qt::WA_Hover);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    // No larger than the child can be, so the ring hugs it instead of the space a layout hands out.
    layout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    overlay_ = new FocusRingOverlay(this, radius, FocusRingOverlay::ring());
    overlay_->followFocusOf(this);
    // onTap_ is looked up at click time, so setOnTap() can replace the action without
    // reconnecting.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onTap_) {
            onTap_();
        }
    });
    setOnTap(std::move(onTap));
}

// An empty function turns the well into a plain container: no focus, an arrow cursor, and mouse
// events that pass to whatever lies behind it. Setting an action later restores all three.
void TvFocusInkWell::setOnTap(std::function<void()> onTap) {
    onTap_ = std::move(onTap);
    const bool enabled = static_cast<bool>(onTap_);
    setFocusPolicy(enabled ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setAttribute(Qt::WA_TransparentForMouseEvents, !enabled);
    update();
}

bool TvFocusInkWell::ringShown() const {
    return overlay_->ringShown();
}

// QAbstractButton knows nothing of the child, so both size hints are taken from the layout that
// holds it.
QSize TvFocusInkWell::sizeHint() const {
    return layout()->sizeHint();
}

QSize TvFocusInkWell::minimumSizeHint() const {
    return layout()->minimumSize();
}

bool TvFocusInkWell::hitButton(const QPoint &pos) const {
    return rect().contains(pos);
}

void TvFocusInkWell::paintEvent(QPaintEvent *) {
    if (!onTap_) {
        return;
    }
    const QColor ink = kit::colors().textPrimary;
    QColor tint;
    // Pressed is tested before hovered, because the pointer is usually over the well during a
    // press and the hover tint would otherwise win. The tint lies behind the child, as Qt paints
    // children after their parent.
    if (isDown()) {
        tint = design::ThemeColors::withOpacity(ink, design::kPressedLayer);
    } else if (underMouse()) {
        tint = design::ThemeColors::withOpacity(ink, design::kHoverLayer);
    }
    if (tint.isValid()) {
        QPainter painter(this);
        kit::paintBox(painter, QRectF(rect()), radius_, tint, QColor(), 0);
    }
}

void TvFocusInkWell::keyPressEvent(QKeyEvent *event) {
    // Keys go to the kit's activation only while there is an action; those it does not take fall
    // through to the base class.
    if (!(onTap_ && kit::activateByKey(*this, event))) {
        QAbstractButton::keyPressEvent(event);
    }
}

FocusRingOverlay *withTvFocus(QAbstractButton &button, kit::Corners corners, bool fill) {
    auto *overlay = new FocusRingOverlay(&button, corners, FocusRingOverlay::button(fill));
    // The button is both host and focus source, so a single event filter on it serves resizing and
    // focus.
    overlay->followFocusOf(&button);
    return overlay;
}

} // namespace velmor
