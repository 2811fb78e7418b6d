/*
 * Builds the box that explains a refusal and the scrolling data-use card, along with the scroll
 * motion that the card's arrow keys start. In the box, setGuide() stores the wanted guide and
 * rebuild() makes the content from it, the current colours and the current language; a look or
 * language change runs the same rebuild. The title and icon stay for the life of the box, while
 * the content widget is replaced each time and is null for the restart guide. The card reports a
 * height measured at its real width and capped by its limit, so a change of either asks the layout
 * to measure again.
 */
#include "ui/onboarding/vpn_profile_guide.h"

#include "design/colors.h"
#include "design/metrics.h"
#include "design/typography.h"
#include "l10n/app_localizations.h"
#include "ui/common/focus_ring.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/text_block.h"
#include "ui/common/typed_text.h"
#include "ui/object_names.h"
#include "ui/onboarding/onboarding_parts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>

namespace velmor {

using design::FontWeight;
using design::IconSize;
using design::Radius;
using design::Spacing;
using design::ThemeColors;
using design::TypeSize;

namespace {

constexpr double kGuideFill = 0.08;
constexpr double kGuideBorder = 0.35;
constexpr qreal kGuideLineHeight = 1.4;
constexpr int kStepCircle = 22;
constexpr double kArrowScrollShare = 0.6;
constexpr std::chrono::milliseconds kScrollMotion{200};
// The commands the guides ask the person to run; every language quotes them as they are.
const QString kServiceCommand = QStringLiteral("sudo systemctl enable --now velmorvpn-service");
const QString kGroupCommand = QStringLiteral("sudo usermod -aG velmorvpn $USER");

// Built from a fixed argument instead of kit::colors(), so the tint and the icon keep the same
// accent whichever look is active.
QColor guideColour() {
    return ThemeColors::make(true).accent;
}

// The colour is the one passed at the time of the call, which is why rebuild() makes the content
// labels anew and recolours the lasting title after a look change.
TextBlock *guideText(QWidget *parent, int size, FontWeight weight, const QColor &colour) {
    auto *label = onboardingText(parent, size, weight, kGuideLineHeight);
    kit::setTextColour(*label, colour);
    return label;
}

// The number in a circle of the brand fill.
class StepNumber final : public QWidget {
public:
    StepNumber(int number, QWidget *parent) : QWidget(parent), number_(number) {
        setFixedSize(kStepCircle, kStepCircle);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // No pen for the circle, so the fill reaches its edge without an outline; the white pen
        // set afterwards is for the number alone.
        painter.setPen(Qt::NoPen);
        painter.setBrush(kit::colors().primaryButton);
        painter.drawEllipse(rect());
        painter.setPen(Qt::white);
        painter.setFont(kit::brandFont(int(TypeSize::label), FontWeight::bold));
        painter.drawText(rect(), Qt::AlignCenter, QString::number(number_));
    }

private:
    int number_;
};

// Puts `text` in `prose` and, where the text quotes `command`, the command on its own line below
// in the typed face: `prose` keeps what comes before it and says the whole text.
void showWithCommand(TextBlock &prose, QVBoxLayout &column, const QString &text, const QString &command) {
    // For "Run: " followed by the command, `at` is 5 and the prose shows "Run:" after trimming. A
    // text that does not quote the command gives -1 and is shown whole, with no second line. The
    // accessible name of `prose` is not set here: callers give it the full text, since the visible
    // part may be cut.
    const qsizetype at = text.indexOf(command);
    prose.setText(at < 0 ? text : text.left(at).trimmed());
    column.addWidget(&prose);
    if (at < 0) {
        return;
    }
    // Shares the parent of `prose`, which is content_ for both guides that use this, so the
    // command label goes away together with the rest of the old content.
    auto *typed = kit::typedText(prose.parentWidget(), int(TypeSize::bodySmall), kit::colors().textPrimary,
                                 object_names::kVpnProfileGuideCommand);
    typed->setText(command);
    typed->setAccessibleName(command);
    // At the start of the line in either direction, though the command's own text runs left to right.
    typed->setAlignment(Qt::AlignAbsolute | (prose.isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft));
    column.addWidget(typed);
}

} // namespace

void glideScrollBar(QScrollBar &bar, int value) {
    const QString name = QStringLiteral("onboardingScrollMotion");
    // Removes a motion still under way before anything else touches the bar, so two animations
    // never drive the same value. With none running, findChild() gives null and the delete does
    // nothing.
    delete bar.findChild<QPropertyAnimation *>(name, Qt::FindDirectChildrenOnly);
    // Clamped before the comparison below: in a range of 0 to 300 a request for 340 becomes 300,
    // and a bar already at 300 then needs no animation.
    const int target = std::clamp(value, bar.minimum(), bar.maximum());
    const auto duration = design::motionDuration(kScrollMotion);
    if (duration.count() <= 0 || target == bar.value()) {
        bar.setValue(target);
        return;
    }
    // No start value is set, so the motion begins wherever the bar stands, including halfway
    // through the motion just removed.
    auto *motion = new QPropertyAnimation(&bar, "value", &bar);
    motion->setObjectName(name);
    motion->setDuration(int(duration.count()));
    motion->setEasingCurve(QEasingCurve::OutCubic);
    motion->setEndValue(target);
    // The animation deletes itself at its end, so finished ones do not pile up as children of the
    // bar.
    motion->start(QAbstractAnimation::DeleteWhenStopped);
}

// Makes only the lasting parts. The title has no text and the icon no picture until the first
// setGuide().
VpnProfileGuideBox::VpnProfileGuideBox(QWidget *parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kVpnProfileGuide));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    box_ = new OnboardingBox(Radius::box, this);
    box_->setTint(guideColour(), kGuideFill, kGuideBorder);
    outer->addWidget(box_);
    auto *row = new QHBoxLayout;
    row->setSpacing(Spacing::m);
    box_->column()->setContentsMargins(Spacing::l, Spacing::l, Spacing::l, Spacing::l);
    box_->column()->addLayout(row);
    icon_ = new QLabel(box_);
    icon_->setFixedSize(IconSize::badge, IconSize::badge);
    // Held at the top so that the icon stays beside the title when the content below makes the row
    // taller.
    row->addWidget(icon_, 0, Qt::AlignTop);
    column_ = new QVBoxLayout;
    column_->setSpacing(Spacing::s);
    row->addLayout(column_, 1);
    title_ = guideText(box_, int(TypeSize::body), FontWeight::semibold, kit::colors().textPrimary);
    title_->setObjectName(QString::fromLatin1(object_names::kVpnProfileGuideTitle));
    makeAccessibleHeading(*title_);
    column_->addWidget(title_);
}

void VpnProfileGuideBox::setGuide(VpnProfileGuide guide) {
    // An empty guide_ equals no guide, so the first call always builds. Repeating the current
    // guide keeps the existing widgets, and a guide once set can be exchanged but not cleared.
    if (guide_ == guide) {
        return;
    }
    guide_ = guide;
    rebuild();
}

QString VpnProfileGuideBox::titleText() const {
    return title_->text();
}

// Gives an empty list before the first guide and for the restart guide, which has a title only.
QStringList VpnProfileGuideBox::contentTexts() const {
    QStringList texts;
    if (!content_) {
        return texts;
    }
    // findChildren() follows the order of creation, so the reading order holds only while
    // rebuild() creates its labels from top to bottom. The accessible name comes first because a
    // label whose command was split off shows just the start of its text.
    for (const TextBlock *label : content_->findChildren<TextBlock *>()) {
        texts << (label->accessibleName().isEmpty() ? label->text() : label->accessibleName());
    }
    return texts;
}

void VpnProfileGuideBox::changeEvent(QEvent *event) {
    // The check on guide_ is needed because rebuild() dereferences it, and these events can arrive
    // before a guide is set.
    if ((kit::isLookChange(event) || kit::isLanguageChange(event)) && guide_) {
        rebuild();
    }
    QWidget::changeEvent(event);
}

// Requires guide_ to be set. Texts and colours are fixed when the labels are made, so the content
// is created again instead of being updated in place.
void VpnProfileGuideBox::rebuild() {
    const AppLocalizations &t = *AppLocalizations::of();
    const auto &c = kit::colors();
    kit::retire(content_);
    // Cleared at once, since the restart case creates no replacement and both contentTexts() and
    // the end of this method take null to mean no content.
    content_ = nullptr;
    kit::setTextColour(*title_, c.textPrimary);
    // The approval case keeps this icon; the other two choose their own.
    design::Icon icon = design::Icon::extension;
    switch (*guide_) {
    case VpnProfileGuide::moveApp:
        icon = design::Icon::driveFileMove;
        title_->setText(t.vpnErrorSystemExtensionMoveApp());
        content_ = new QWidget(box_);
        {
            auto *column = new QVBoxLayout(content_);
            column->setContentsMargins(0, 0, 0, 0);
            auto *reason = guideText(content_, int(TypeSize::bodySmall), FontWeight::regular, c.textSecondary);
            // Set to the full reason because the label shows only the words before kGroupCommand
            // when the text quotes it.
            reason->setAccessibleName(t.vpnSystemExtensionMoveAppReason());
            showWithCommand(*reason, *column, t.vpnSystemExtensionMoveAppReason(), kGroupCommand);
        }
        break;
    case VpnProfileGuide::restart:
        icon = design::Icon::restartAlt;
        title_->setText(t.vpnErrorSystemExtensionRestart());
        break;
    case VpnProfileGuide::approval: {
        title_->setText(t.vpnSystemExtensionApproveTitle());
        content_ = new QWidget(box_);
        auto *column = new QVBoxLayout(content_);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(Spacing::s);
        // Adds a paragraph at the end of the column and returns it, so the caller can still change
        // it, as the subheading below does with its colour.
        const auto body = [&](const QString &text, FontWeight weight = FontWeight::regular) {
            auto *label = guideText(content_, int(TypeSize::bodySmall), weight, c.textSecondary);
            label->setText(text);
            column->addWidget(label);
            return label;
        };
        body(t.vpnSystemExtensionApproveIntro());
        kit::setTextColour(*body(t.vpnSystemExtensionStepsMacos15(), FontWeight::semibold), c.textPrimary);
        const QStringList steps{t.vpnSystemExtensionApproveStep1(), t.vpnSystemExtensionApproveStep2(),
                                t.vpnSystemExtensionApproveStep3(), t.vpnSystemExtensionApproveStep4()};
        for (int i = 0; i < steps.size(); ++i) {
            auto *row = new QHBoxLayout;
            row->setSpacing(Spacing::sm);
            // StepNumber only paints its digit, so the number reaches assistive technology through
            // the step's accessible name.
            row->addWidget(new StepNumber(i + 1, content_), 0, Qt::AlignTop);
            auto *step = guideText(content_, int(TypeSize::body), FontWeight::regular, c.textPrimary);
            // One element to assistive technology: "<number>. <text>".
            step->setAccessibleName(QStringLiteral("%1. %2").arg(i + 1).arg(steps[i]));
            // A column of its own places a quoted command under the step's words instead of under
            // the number circle. A step without kServiceCommand gets a single line here.
            auto *stepColumn = new QVBoxLayout;
            stepColumn->setSpacing(Spacing::xs);
            showWithCommand(*step, *stepColumn, steps[i], kServiceCommand);
            row->addLayout(stepColumn, 1);
            column->addLayout(row);
        }
        body(t.vpnSystemExtensionApproveMacos14());
        break;
    }
    }
    icon_->setPixmap(design::iconPixmap(icon, IconSize::badge, guideColour()));
    // Has to be set after the switch, when the title's text is final, or the heading would be
    // announced with the previous guide's name.
    title_->setAccessibleName(title_->text());
    if (content_) {
        column_->addWidget(content_);
    }
}

VpnProfileDeclarationCard::VpnProfileDeclarationCard(QWidget *parent) : QScrollArea(parent) {
    setObjectName(QString::fromLatin1(object_names::kVpnProfileDeclarationCard));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    makeAccessibleDocument(*this);
    // A filled viewport would show square corners behind the rounded box that paintEvent() draws.
    viewport()->setAutoFillBackground(false);
    auto *inner = new QWidget;
    auto *column = new QVBoxLayout(inner);
    column->setContentsMargins(Spacing::xxl, Spacing::xxl, Spacing::xxl, Spacing::xxl);
    column->addWidget(new DataUseBlock(inner));
    // Takes up spare height, so the block stays at the top of the card.
    column->addStretch(1);
    // Takes ownership of `inner`, which was made without a parent. The layout must already be
    // installed by now, because QScrollArea does not show a widget whose layout is added later.
    setWidget(inner);
    // setWidget() turns the content's fill on, which would cover the card's surface and edge.
    inner->setAutoFillBackground(false);
    // Maximum makes the height from sizeHint() an upper bound: the card may be squeezed below it,
    // and then scrolls, but does not stretch beyond its content.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    ring_ = new FocusRingOverlay(this, Radius::card, FocusRingOverlay::ring());
    ring_->followFocusOf(this);
    retranslate();
}

// One handler is empty because paintEvent() reads the colours anew each time; only the accessible
// name has to be renewed here.
void VpnProfileDeclarationCard::changeEvent(QEvent *event) {
    kit::followChange(
        event, [] {}, [this] { retranslate(); });
    QScrollArea::changeEvent(event);
}

// The card takes focus, so assistive technology announces it: by its sections' headings, in the
// app's language.
void VpnProfileDeclarationCard::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    setAccessibleName(QStringList{t.vpnProfileDataCollectedTitle(), t.vpnProfileDataNotCollectedTitle(),
                                  t.vpnProfileDataPurposeTitle()}
                          .join(QStringLiteral(", ")));
}

void VpnProfileDeclarationCard::setHeightLimit(int limit) {
    // A negative limit counts as 0. The value is kept as well as applied, because sizeHint() caps
    // its answer with it; updateGeometry() then makes the layout ask for that new hint.
    limit_ = std::max(0, limit);
    setMaximumHeight(limit_);
    updateGeometry();
}

bool VpnProfileDeclarationCard::ringShown() const {
    return ring_->ringShown();
}

QSize VpnProfileDeclarationCard::sizeHint() const {
    const QSize content = widget()->sizeHint();
    // Wrapped text is as tall as the width it gets: measured at the card's own width, the block
    // fills the card up to its limit instead of the height it would need at its preferred width.
    const int width = viewport()->width() > 0 ? viewport()->width() : content.width();
    // Stays -1 for content whose height does not depend on its width; any result that is not
    // positive falls back to the preferred height below.
    const int forWidth = widget()->hasHeightForWidth() ? widget()->heightForWidth(width) : -1;
    // With a limit of 400, content needing 620 at this width gives 400 and scrolls, while content
    // needing 250 gives 250. The width is the preferred one, so it does not follow the card's
    // current size.
    return {content.width(), std::min(limit_, forWidth > 0 ? forWidth : content.height())};
}

void VpnProfileDeclarationCard::resizeEvent(QResizeEvent *event) {
    const int oldWidth = event->oldSize().width();
    QScrollArea::resizeEvent(event);
    // Only the width changes how the text wraps. Skipping changes of height alone avoids asking
    // for a new layout in answer to the height that the last one assigned.
    if (event->size().width() != oldWidth) {
        updateGeometry();
    }
}

void VpnProfileDeclarationCard::keyPressEvent(QKeyEvent *event) {
    const bool down = event->key() == Qt::Key_Down;
    const bool up = event->key() == Qt::Key_Up;
    QScrollBar *bar = verticalScrollBar();
    // Ignoring the event hands it to the parent. Content that fits has equal minimum and maximum,
    // so both arrows pass straight on. Other keys pass on too, as QScrollArea's own key handling
    // is not called.
    if ((!down && !up) || (down && bar->value() >= bar->maximum()) || (up && bar->value() <= bar->minimum())) {
        event->ignore();
        return;
    }
    // A viewport 500 high gives a step of 300. The step counts from where the bar is now, so a
    // second press at 100, during the motion from 0 to 300, heads for 400; glideScrollBar() clamps
    // a target beyond either end.
    const int step = int(viewport()->height() * kArrowScrollShare);
    glideScrollBar(*bar, bar->value() + (down ? step : -step));
    event->accept();
}

void VpnProfileDeclarationCard::paintEvent(QPaintEvent *event) {
    // The paint events of a scroll area belong to its viewport, so the painter has to be opened on
    // that and not on the card itself.
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(viewport()->rect()), Radius::card, c.surface, c.border, design::Stroke::hairline);
    // Ended before the base class runs, since a widget can have only one active painter at a time.
    painter.end();
    QScrollArea::paintEvent(event);
}

} // namespace velmor
