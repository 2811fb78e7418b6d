/*
 * Shows the connection as two coloured lights, a status line and an optional subtitle, and keeps
 * them in step with the session. A new state goes to setState(), which decides whether the line
 * has changed and calls render(); that passes the lights down and fills in the texts, cross-fading
 * the old line into the new one when asked. The live wrapper starts with a default state and, once
 * it has a source, builds a model on it and forwards the states the model reports. Colours and
 * strings are looked up on each render, so a theme or language change just renders the same state
 * again.
 */
#include "ui/common/status_indicator.h"

#include "core/viewmodels/vpn_viewmodel.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/session_scope.h"
#include "runtime/errors.h"
#include "ui/common/kit_style.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRadialGradient>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace velmor {

namespace {

// The glow's colour: the light's at half strength.
constexpr double kGlowOpacity = 0.5;
// How far below its place a new status line starts, as a share of its height.
constexpr qreal kLineRise = 0.1;

class LightDot final : public QWidget {
public:
    explicit LightDot(QWidget *parent) : QWidget(parent) {
        setFixedSize(design::ControlSize::statusLight, design::ControlSize::statusLight);
    }
    // Setting this does not repaint the dot; StatusLightBar::applyLook() calls update() after it.
    QColor colour;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QRectF(rect()));
    }
};

QLabel *makeLineLabel(QWidget *parent) {
    auto *label = kit::plainLabel(parent, kit::brandFont(int(design::TypeSize::titleSmall), design::FontWeight::bold));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

StatusLightBar::StatusLightBar(QWidget *parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kStatusLights));
    internetDot_ = new LightDot(this);
    vpnDot_ = new LightDot(this);
    const QFont labelFont = kit::brandFont(int(design::TypeSize::bodySmall));
    internetLabel_ = kit::plainLabel(this, labelFont, object_names::kStatusInternetLight);
    vpnLabel_ = kit::plainLabel(this, labelFont, object_names::kStatusVpnLight);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(design::Spacing::ml, design::Spacing::s, design::Spacing::ml, design::Spacing::s);
    row->setSpacing(design::Spacing::xs);
    row->addWidget(internetDot_, 0, Qt::AlignVCenter);
    row->addWidget(internetLabel_, 0, Qt::AlignVCenter);
    // The layout puts its own xs between the two lights as well, so the spacer holds the rest and
    // the gap comes to xl.
    row->addSpacing(design::Spacing::xl - design::Spacing::xs);
    row->addWidget(vpnDot_, 0, Qt::AlignVCenter);
    row->addWidget(vpnLabel_, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    retranslate();
    applyLook();
}

void StatusLightBar::setLights(StatusLight internet, StatusLight vpn) {
    internet_ = internet;
    vpn_ = vpn;
    applyLook();
}

void StatusLightBar::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), design::Radius::box, c.surface, c.border, design::Stroke::hairline);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The bar paints the glows because a dot cannot draw outside its own rectangle. Child widgets
    // are painted after their parent, so each dot covers the middle of its glow.
    for (const auto &[light, dot] : {std::pair{internet_, internetDot_}, std::pair{vpn_, vpnDot_}}) {
        if (!light.glow) {
            continue;
        }
        const QRectF at = QRectF(dot->geometry());
        const qreal reach = at.width() / 2 + design::Effects::glowBlur;
        QRadialGradient glow(at.center(), reach);
        const QColor colour = design::ThemeColors::withOpacity(colorFor(light.role, c), kGlowOpacity);
        // The first stop lies on the dot's rim, so the fade starts there and not at the centre.
        // With a dot 10 wide and a blur of 8, reach is 13 and the stop is 5 / 13, about 0.38.
        glow.setColorAt(at.width() / 2 / reach, colour);
        glow.setColorAt(1, design::ThemeColors::withOpacity(colour, 0));
        painter.setBrush(glow);
        painter.drawEllipse(at.center(), reach, reach);
    }
}

void StatusLightBar::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { applyLook(); }, [this] { retranslate(); });
    QWidget::changeEvent(event);
}

void StatusLightBar::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    internetLabel_->setText(t.statusInternetLed());
    vpnLabel_->setText(t.statusVpnLed());
}

void StatusLightBar::applyLook() {
    const auto &c = kit::colors();
    static_cast<LightDot *>(internetDot_)->colour = colorFor(internet_.role, c);
    static_cast<LightDot *>(vpnDot_)->colour = colorFor(vpn_.role, c);
    kit::setTextColour(*internetLabel_, c.textSecondary);
    kit::setTextColour(*vpnLabel_, c.textSecondary);
    internetDot_->update();
    vpnDot_->update();
    // The bar itself needs a repaint too, since the box and the glows are drawn in its own
    // paintEvent().
    update();
}

StatusIndicator::StatusIndicator(StatusIndicatorState state, QWidget *parent) : QWidget(parent), state_(state) {
    setObjectName(QString::fromLatin1(object_names::kStatusIndicator));
    lights_ = new StatusLightBar(this);
    lineSlot_ = new QWidget(this);
    // The slot has no layout: placeLines() positions both labels by hand, and the filter runs it
    // again when the slot is resized.
    lineSlot_->installEventFilter(this);
    // Made before line_, so the new line is stacked above the outgoing one.
    previousLine_ = makeLineLabel(lineSlot_);
    previousLine_->hide();
    line_ = makeLineLabel(lineSlot_);
    line_->setObjectName(QString::fromLatin1(object_names::kStatusLine));
    subtitle_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::body)), object_names::kStatusSubtitle);
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setWordWrap(true);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(lights_, 0, Qt::AlignHCenter);
    column->addSpacing(design::Spacing::m);
    column->addWidget(lineSlot_);
    column->addSpacing(design::Spacing::xxs);
    column->addWidget(subtitle_);
    render(false);
}

// A snapshot: connectivity and theme are read at the moment of the call and do not update the
// returned state later.
StatusIndicatorState StatusIndicator::stateFor(const VpnUiState &state) {
    return StatusIndicatorState::forState(state, ConnectivityService::instance().state(), design::isDarkApplied());
}

void StatusIndicator::setState(const StatusIndicatorState &state) {
    // The comparison has to come before state_ is overwritten, or the line would never count as
    // changed.
    const bool lineChanges = state.lineDiffersFrom(state_);
    state_ = state;
    render(lineChanges);
}

QString StatusIndicator::lineText() const {
    return line_->text();
}

QColor StatusIndicator::lineColour() const {
    return colorFor(statusLine(state_).role, kit::colors());
}

QString StatusIndicator::subtitleText() const {
    // isHidden() tells whether the label itself was hidden, so the text is also given before the
    // window is on screen, when isVisible() would still be false.
    return subtitle_->isHidden() ? QString() : subtitle_->text();
}

bool StatusIndicator::subtitleSemiBold() const {
    const auto subtitle = statusSubtitle(state_);
    return subtitle && subtitle->semiBold;
}

// With `animateLine` false, a cross-fade already running goes on; just the text and colour of the
// incoming line are replaced.
void StatusIndicator::render(bool animateLine) {
    const AppLocalizations &t = *AppLocalizations::of();
    const auto &c = kit::colors();
    lights_->setLights(internetLight(state_), vpnLight(state_));

    const StatusLine line = statusLine(state_);
    // The status line holds a pointer to a catalogue method, not a string, so the same state gives
    // the new wording after a language change.
    const QString text = (t.*line.text)();
    // A state can differ while its wording stays the same; there is then nothing to fade, and only
    // the colour changes below.
    if (animateLine && line_->text() != text && design::motionEnabled()) {
        // The outgoing text and palette must be copied before line_ is given the new ones further
        // down.
        previousLine_->setText(line_->text());
        previousLine_->setPalette(line_->palette());
        previousLine_->show();
        if (!lineChange_) {
            lineChange_ = new QVariantAnimation(this);
            lineChange_->setStartValue(0.0);
            lineChange_->setEndValue(1.0);
            connect(lineChange_, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
                lineProgress_ = value.toReal();
                placeLines();
            });
            connect(lineChange_, &QVariantAnimation::finished, this, [this] {
                previousLine_->hide();
                lineProgress_ = 1;
                placeLines();
            });
        }
        // A change in the middle of a fade restarts it from zero. Stopping early does not emit
        // finished, so the previous line just shown is not hidden again.
        lineChange_->stop();
        lineChange_->setDuration(int(design::motionDuration(design::Motion::stateChange).count()));
        lineProgress_ = 0;
        lineChange_->start();
    }
    line_->setText(text);
    kit::setTextColour(*line_, colorFor(line.role, c));
    line_->setAccessibleName(t.statusSemantic(text));
    // Without a layout the slot has no size hint of its own; this height keeps the column from
    // squeezing the line away.
    lineSlot_->setMinimumHeight(line_->sizeHint().height());
    placeLines();

    const auto subtitle = statusSubtitle(state_);
    // A hidden subtitle also gives up its room in the column.
    subtitle_->setVisible(subtitle.has_value());
    if (subtitle) {
        subtitle_->setText((t.*subtitle->text)());
        subtitle_->setFont(kit::brandFont(int(design::TypeSize::body), subtitle->semiBold
                                                                           ? design::FontWeight::semibold
                                                                           : design::FontWeight::regular));
        kit::setTextColour(*subtitle_, c.textSecondary);
    }
}

// Places both lines for the current progress. In a slot 40 high at progress 0.25 the new line sits
// int(0.1 * 40 * 0.75) = 3 pixels low at opacity 0.25, while the old one stays in place at 0.75.
// At progress 1 the new line is in place without an effect.
void StatusIndicator::placeLines() {
    const QRect area = lineSlot_->rect();
    const int rise = int(kLineRise * area.height() * (1 - lineProgress_));
    line_->setGeometry(area.translated(0, rise));
    previousLine_->setGeometry(area);
    for (QLabel *label : {line_, previousLine_}) {
        const qreal opacity = label == line_ ? lineProgress_ : 1 - lineProgress_;
        // Removing the effect deletes it, so a later fade finds none on the label and makes a new
        // one, which the label then owns.
        if (opacity >= 1) {
            label->setGraphicsEffect(nullptr);
            continue;
        }
        auto *effect = qobject_cast<QGraphicsOpacityEffect *>(label->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(label);
            label->setGraphicsEffect(effect);
        }
        effect->setOpacity(opacity);
    }
}

bool StatusIndicator::eventFilter(QObject *watched, QEvent *event) {
    if (watched == lineSlot_ && event->type() == QEvent::Resize) {
        placeLines();
    }
    // The resize is only observed; the slot still handles the event itself.
    return QWidget::eventFilter(watched, event);
}

void StatusIndicator::changeEvent(QEvent *event) {
    if (kit::isLookChange(event) || kit::isLanguageChange(event)) {
        render(false);
    }
    QWidget::changeEvent(event);
}

LiveStatusIndicator::LiveStatusIndicator(QWidget *parent) : QWidget(parent) {
    indicator_ = new StatusIndicator(StatusIndicatorState{}, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(indicator_);
}

LiveStatusIndicator::LiveStatusIndicator(std::shared_ptr<runtime::StateHolder<VpnUiState>> vpn,
                                         TransportReader transport, QWidget *parent)
    : LiveStatusIndicator(parent) {
    follow(std::move(vpn), std::move(transport));
}

LiveStatusIndicator::~LiveStatusIndicator() = default;

void LiveStatusIndicator::follow(std::shared_ptr<runtime::StateHolder<VpnUiState>> vpn, TransportReader transport) {
    // `vpn` must not be null, as it is dereferenced on the next line. The member keeps a share of
    // the holder while the model is built on it.
    vpn_ = std::move(vpn);
    model_ = std::make_unique<LiveStatusIndicatorModel>(*vpn_, std::move(transport), design::isDarkApplied());
    // The current state is applied by hand first, so the indicator does not wait for the next
    // change to show it.
    indicator_->setState(model_->state());
    // The listener holds a guarded pointer and not `this`, so a state that arrives after the
    // indicator is deleted is ignored.
    QPointer<StatusIndicator> indicator = indicator_;
    subscription_ = model_->listen([indicator](const StatusIndicatorState &state) {
        if (indicator) {
            indicator->setState(state);
        }
    });
}

void LiveStatusIndicator::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The session scope is looked up from the widget's place in the tree, so this waits for a show
    // event. Without a scope the default state stays and the next show tries again; once a source
    // is set, later shows change nothing.
    if (vpn_ || !SessionScope::maybeOf(this)) {
        return;
    }
    try {
        // The lookup runs before follow() is entered, so when it throws, vpn_ is still empty and a
        // later show can try again.
        follow(lookup<VpnViewModel>(this), [] { return ConnectivityService::instance().state(); });
    } catch (const runtime::StateError &) {
        // The session is being disposed: nothing to follow any more.
    }
}

} // namespace velmor
