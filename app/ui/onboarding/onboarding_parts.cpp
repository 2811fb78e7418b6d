/*
 * Builds the widgets that onboarding pages are assembled from, and keeps their look and language
 * current. Composite widgets hold pointers to their labels and refill them from applyLook or
 * retranslate when a change event arrives, while painted ones read the current colours at paint
 * time. IconBadgeRow is the base of both row types: it lays out a badge beside a content widget
 * that the derived constructor then fills. The filled button keeps its label apart from the
 * displayed text so that it can swap it for a spinner, and the free functions at the end create
 * preset buttons, texts and centred columns.
 */
#include "ui/onboarding/onboarding_parts.h"

#include "config/app_environment.h"
#include "design/colors.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "design/typography.h"
#include "l10n/app_localizations.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/color_roles.h"
#include "ui/common/focus_ring.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/open_link_alert.h"
#include "ui/common/text_block.h"
#include "ui/common/velmor_logo.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::FontWeight;
using design::IconSize;
using design::Radius;
using design::Spacing;
using design::ThemeColors;
using design::TypeSize;

namespace {

constexpr double kBadgeTint = 0.12;
constexpr qreal kNameLineHeight = 1.2;
constexpr qreal kBulletLineHeight = 1.4;
constexpr int kBulletDot = 4;
constexpr int kDisabledFillPercent = 50;

// A 4-pixel round dot in the body colour.
class BulletDot final : public QWidget {
public:
    explicit BulletDot(QWidget *parent) : QWidget(parent) { setFixedSize(kBulletDot, kBulletDot); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Looked up on each paint, so the dot stores no colour that could go stale.
        painter.setBrush(kit::colors().textSecondary);
        painter.drawEllipse(rect());
    }
};

} // namespace

// --- OnboardingTopBar ---------------------------------------------------------------------------

OnboardingTopBar::OnboardingTopBar(QWidget *parent) : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    setMinimumHeight(ControlSize::minTarget);
    auto *lockup = new QWidget(this);
    lockup->setObjectName(QString::fromLatin1(object_names::kOnboardingBrandLockup));
    auto *lockupRow = new QHBoxLayout(lockup);
    lockupRow->setContentsMargins(0, 0, 0, 0);
    lockupRow->setSpacing(Spacing::s);
    // The logo gets a fixed accent here, and applyLook does not touch it again.
    logo_ = new VelmorLogo(IconSize::large, ThemeColors::make(true).accent, lockup);
    name_ = onboardingText(lockup, int(TypeSize::brand), FontWeight::semibold, kNameLineHeight);
    // Undoes the wrapping that onboardingText turns on; a name too long for the bar then ends in
    // an ellipsis instead of taking a second line.
    name_->setWordWrap(false);
    name_->setElideMode(Qt::ElideRight);
    lockupRow->addWidget(logo_);
    lockupRow->addWidget(name_, 1);
    row->addWidget(lockup, 1);
    applyLook();
}

QMargins OnboardingTopBar::screenPadding() {
    return {Spacing::xxl, Spacing::s, Spacing::xxl, 0};
}

void OnboardingTopBar::changeEvent(QEvent *event) {
    // Both kinds of change take one path because applyLook sets the text as well as the colour.
    if (kit::isLookChange(event) || kit::isLanguageChange(event)) {
        applyLook();
    }
    QWidget::changeEvent(event);
}

void OnboardingTopBar::applyLook() {
    const auto &c = kit::colors();
    name_->setText(AppLocalizations::of()->appTitle());
    name_->setAccessibleName(name_->text());
    kit::setTextColour(*name_, c.textPrimary);
}

// --- IconBadge ----------------------------------------------------------------------------------

IconBadge::IconBadge(design::Icon icon, int size, int iconSize, bool round, QWidget *parent)
    : QWidget(parent),
      icon_(icon),
      size_(size),
      iconSize_(iconSize),
      round_(round) {
    setFixedSize(size_, size_);
}

// An empty optional is resolved to the accent at paint time. A QColor that is present but invalid
// would count as a set colour, so callers without a colour have to pass none.
void IconBadge::setColour(std::optional<QColor> colour) {
    colour_ = std::move(colour);
    update();
}

void IconBadge::setSizes(int size, int iconSize) {
    size_ = size;
    iconSize_ = iconSize;
    setFixedSize(size_, size_);
    // Needed for the case where the icon size alone changes: the widget then keeps its size and
    // would not be repainted for a resize.
    update();
}

void IconBadge::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = colour_.value_or(kit::colors().accent);
    const QRectF box(rect());
    // Half the side as corner radius turns the square into a circle: a badge of 100 gets a radius
    // of 50.
    kit::paintBox(painter, box, round_ ? size_ / 2.0 : Radius::badge, ThemeColors::withOpacity(colour, kBadgeTint),
                  QColor(), 0);
    const QPixmap glyph = design::iconPixmap(icon_, iconSize_, colour, layoutDirection(), devicePixelRatioF());
    if (!glyph.isNull()) {
        // Centres by the logical icon size, not by the pixmap's own, which may be larger on a
        // high-density screen. A badge of 100 with an icon of 52 puts it at 24, 24; dividing by
        // 2.0 keeps half pixels.
        const QPointF at((width() - iconSize_) / 2.0, (height() - iconSize_) / 2.0);
        painter.drawPixmap(at, glyph);
    }
}

void IconBadge::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        // A repaint is enough, since the accent fallback is read in paintEvent.
        update();
    }
    QWidget::changeEvent(event);
}

// --- IconBadgeRow -------------------------------------------------------------------------------

IconBadgeRow::IconBadgeRow(design::Icon icon, QColor colour, QWidget *content, QWidget *parent)
    : QWidget(parent),
      badge_(new IconBadge(icon, ControlSize::badge, IconSize::badge, false, this)),
      content_(content) {
    // An invalid colour means none: passing it on would fill the badge's optional and hide the
    // accent fallback.
    if (colour.isValid()) {
        badge_->setColour(colour);
    }
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(Spacing::ml);
    row->addWidget(badge_, 0, Qt::AlignTop);
    // Makes the row the owner of the content, which must not be null. Derived constructors can
    // hand over a bare widget and fill it afterwards through content().
    content_->setParent(this);
    row->addWidget(content_, 1, Qt::AlignTop);
}

// The base constructor has finished before this body runs, so content() already returns the new
// widget, now a child of the row.
TitledBadgeRow::TitledBadgeRow(design::Icon icon, QColor colour, QWidget *parent)
    : IconBadgeRow(icon, colour, new QWidget, parent) {
    auto *column = new QVBoxLayout(content());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::xxs);
    title_ = onboardingText(content(), int(TypeSize::body), FontWeight::semibold);
    body_ = onboardingText(content(), int(TypeSize::bodySmall));
    column->addWidget(title_);
    column->addWidget(body_);
    applyLook();
}

void TitledBadgeRow::setTexts(const QString &title, const QString &body) {
    title_->setText(title);
    title_->setAccessibleName(title);
    body_->setText(body);
    body_->setAccessibleName(body);
}

void TitledBadgeRow::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        applyLook();
    }
    QWidget::changeEvent(event);
}

// Leaves the badge alone: its colour belongs to whoever created the row, who must renew it when
// the look changes.
void TitledBadgeRow::applyLook() {
    const auto &c = kit::colors();
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*body_, c.textSecondary);
}

// --- DataUseBlock -------------------------------------------------------------------------------

DataUseBlock::DataUseBlock(QWidget *parent) : IconBadgeRow(design::Icon::privacyTip, QColor(), new QWidget, parent) {
    setObjectName(QString::fromLatin1(object_names::kDataUseBlock));
    auto *column = new QVBoxLayout(content());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::s);
    // Appends to headings_ as well as to the column, so the order of the calls below decides which
    // text retranslate gives each heading.
    const auto heading = [this, column] {
        auto *label = onboardingText(content(), int(TypeSize::body), FontWeight::semibold);
        makeAccessibleHeading(*label);
        headings_ << label;
        column->addWidget(label);
    };
    // Records the label but does not place it, because the bullet texts go into a row of their own
    // while the other two go straight into the column.
    const auto body = [this](QWidget *parent) {
        auto *label = onboardingText(parent, int(TypeSize::bodySmall), FontWeight::regular, kBulletLineHeight);
        bodies_ << label;
        return label;
    };
    heading();
    for (int i = 0; i < 3; ++i) {
        auto *line = new QWidget(content());
        auto *row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(Spacing::s);
        auto *dot = new BulletDot(line);
        dots_ << dot;
        // The dot sits on the middle of the first line.
        auto *dotColumn = new QVBoxLayout;
        // Subtracting half of the 4-pixel dot, 2 pixels, puts its centre rather than its top edge
        // Spacing::s below the top of the line.
        dotColumn->setContentsMargins(0, Spacing::s - kBulletDot / 2, 0, 0);
        dotColumn->addWidget(dot);
        dotColumn->addStretch(1);
        row->addLayout(dotColumn);
        row->addWidget(body(line), 1);
        column->addWidget(line);
    }
    column->addSpacing(Spacing::xxs);
    heading();
    column->addWidget(body(content()));
    column->addSpacing(Spacing::xxs);
    heading();
    column->addWidget(body(content()));

    privacy_ = makeOnboardingTextButton(object_names::kDataUsePrivacyLink, ControlSize::button, content());
    // Keeps the link as wide as its text, so the empty space beside it does not react to presses;
    // the minimum width below still leaves a short text a usable target.
    privacy_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    privacy_->setMinimumWidth(ControlSize::button);
    // Without the text buttons' side padding its text starts on the column of the texts above.
    privacy_->setStyleSheet(QStringLiteral("QPushButton { padding-left: 0; padding-right: 0; }"));
    makeAccessibleLeaf(*privacy_, QAccessible::Link);
    connect(privacy_, &QPushButton::clicked, this,
            [this] { startOpeningLink(this, QUrl(constants::privacyPolicyUrl())); });
    column->addWidget(privacy_, 0, Qt::AlignLeading);
    retranslate();
    applyLook();
}

void DataUseBlock::changeEvent(QEvent *event) {
    if (kit::isLookChange(event)) {
        applyLook();
    } else if (kit::isLanguageChange(event)) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void DataUseBlock::applyLook() {
    const auto &c = kit::colors();
    badge()->setColour(c.protectedState);
    for (TextBlock *label : headings_) {
        kit::setTextColour(*label, c.textPrimary);
    }
    for (TextBlock *label : bodies_) {
        kit::setTextColour(*label, c.textSecondary);
    }
    QFont link = kit::brandFont(int(TypeSize::bodySmall), FontWeight::semibold);
    link.setUnderline(true);
    privacy_->setFont(link);
}

// Pairs labels and texts by index, in the order the constructor made them: bodies 0 to 2 are the
// bullets, 3 belongs to the second heading and 4 to the third. A label added there needs its text
// at the same position here, or the lookup runs past the list.
void DataUseBlock::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    const QStringList headings{t.vpnProfileDataCollectedTitle(), t.vpnProfileDataNotCollectedTitle(),
                               t.vpnProfileDataPurposeTitle()};
    const QStringList bodies{t.vpnProfileDataCollectedAccount(), t.vpnProfileDataCollectedDevices(),
                             t.vpnProfileDataCollectedCrashReports(), t.vpnProfileDataNotCollectedBody(),
                             t.vpnProfileDataPurposeBody()};
    for (int i = 0; i < headings_.size(); ++i) {
        headings_[i]->setText(headings[i]);
    }
    for (int i = 0; i < bodies_.size(); ++i) {
        bodies_[i]->setText(bodies[i]);
    }
    privacy_->setText(t.settingsPrivacyPolicyLink());
    privacy_->setAccessibleName(privacy_->text());
}

// --- OnboardingBox ------------------------------------------------------------------------------

OnboardingBox::OnboardingBox(int radius, QWidget *parent) : QWidget(parent), radius_(radius) {
    // The layout starts with the style's default margins and spacing; callers set their own
    // through column().
    column_ = new QVBoxLayout(this);
}

// Passing no tint returns the box to the surface and border colours; the two opacities are then
// stored but have no effect.
void OnboardingBox::setTint(std::optional<QColor> tint, double fillOpacity, double borderOpacity) {
    tint_ = std::move(tint);
    fillOpacity_ = fillOpacity;
    borderOpacity_ = borderOpacity;
    update();
}

void OnboardingBox::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &c = kit::colors();
    if (tint_) {
        kit::paintBox(painter, QRectF(rect()), radius_, ThemeColors::withOpacity(*tint_, fillOpacity_),
                      ThemeColors::withOpacity(*tint_, borderOpacity_), design::Stroke::hairline);
    } else {
        kit::paintBox(painter, QRectF(rect()), radius_, c.surface, c.border, design::Stroke::hairline);
    }
}

// --- Buttons ------------------------------------------------------------------------------------

OnboardingFilledButton::OnboardingFilledButton(const char *objectName, int height, QWidget *parent)
    : QPushButton(parent) {
    setObjectName(QString::fromLatin1(objectName));
    // The style picks the button's look from this property, which setOutlined later changes.
    setProperty(design::kButtonRoleProperty, QStringLiteral("primary"));
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(kit::brandFont(int(TypeSize::titleSmall), FontWeight::semibold));
    setFocusPolicy(Qt::StrongFocus);
    spinner_ = new BusyIndicator(IconSize::medium, design::Stroke::emphasis, Qt::white, this);
    spinner_->setObjectName(objectName + QStringLiteral("Spinner"));
    // Hidden, it takes no part in the layout; refresh shows it when the button turns busy.
    spinner_->hide();
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(spinner_, 0, Qt::AlignCenter);
    withTvFocus(*this, kit::Corners::all(Radius::box), true);
    // One control to assistive technology: the spinner inside is only its look.
    makeAccessibleLeaf(*this);
}

// Can be called while busy: the accessible name changes at once, and the visible text follows when
// setBusy(false) brings the label back.
void OnboardingFilledButton::setLabel(const QString &label) {
    label_ = label;
    refresh();
}

void OnboardingFilledButton::setBusy(bool busy) {
    busy_ = busy;
    refresh();
}

void OnboardingFilledButton::setOutlined(bool outlined) {
    setProperty(design::kButtonRoleProperty, outlined ? QStringLiteral("outlined") : QStringLiteral("primary"));
    // White on the brand fill; without a fill, in the accent like the outline.
    spinner_->setColour(outlined ? QColor() : QColor(Qt::white));
    // A style sheet does not re-evaluate its property selectors by itself, so the style is removed
    // and applied again, after the property has its new value.
    style()->unpolish(this);
    style()->polish(this);
}

// Derives the whole visible state from label_ and busy_, so setLabel and setBusy may come in
// either order. The accessible name is taken from label_ because the text is empty while busy.
void OnboardingFilledButton::refresh() {
    setText(busy_ ? QString() : label_);
    setAccessibleName(label_);
    setAccessibleInactive(*this, busy_);
    spinner_->setVisible(busy_);
}

// The base class asks this on mouse press and again on release, so a button that turns busy
// between the two does not click.
bool OnboardingFilledButton::hitButton(const QPoint &pos) const {
    return !busy_ && QPushButton::hitButton(pos);
}

// Accepting the key keeps it from travelling on to a parent widget. Other keys still reach the
// base class, so moving the focus with the arrows works while busy.
void OnboardingFilledButton::keyPressEvent(QKeyEvent *event) {
    if (busy_ && kit::isActivationKey(event->key())) {
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

// Needed besides the press handler because a button clicks on the release of Space: a press made
// before the busy state could otherwise complete during it.
void OnboardingFilledButton::keyReleaseEvent(QKeyEvent *event) {
    if (busy_ && kit::isActivationKey(event->key())) {
        event->accept();
        return;
    }
    QPushButton::keyReleaseEvent(event);
}

// Leaves text, font and text colour to the caller. The height is a minimum, so larger text can
// make the button grow. The parent owns the result.
QPushButton *makeOnboardingTextButton(const char *objectName, int minHeight, QWidget *parent) {
    auto *button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setProperty(design::kButtonRoleProperty, QStringLiteral("text"));
    button->setMinimumHeight(minHeight);
    button->setFocusPolicy(Qt::StrongFocus);
    withTvFocus(*button, kit::Corners::all(Radius::box), false);
    return button;
}

// Sets no colour, so callers apply one in their applyLook and renew it when the look changes.
TextBlock *onboardingText(QWidget *parent, int size, FontWeight weight, std::optional<qreal> lineHeight, bool centred) {
    auto *label = new TextBlock(parent);
    label->setFont(kit::brandFont(size, weight));
    label->setWordWrap(true);
    label->setLineHeight(lineHeight);
    if (centred) {
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    }
    return label;
}

// Moves the content into a new holder, which then owns it, and replaces its horizontal size policy
// while keeping the vertical one.
QWidget *centredColumn(QWidget *content, int maxWidth, QWidget *parent) {
    auto *holder = new QWidget(parent);
    auto *row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    content->setParent(holder);
    content->setMaximumWidth(maxWidth);
    content->setSizePolicy(QSizePolicy::Expanding, content->sizePolicy().verticalPolicy());
    // The 1 : 100 : 1 shares give the content nearly all the width until its maximum is reached,
    // after which the sides take the rest. With a maximum of 960, a holder 1200 wide leaves 120 on
    // either side, while one 800 wide gives the content about 784.
    row->addWidget(content, 100);
    row->addStretch(1);
    return holder;
}

} // namespace velmor
