/*
 * Builds the rows of a settings screen: a row with a switch, a tappable row with icon and chevron,
 * and a header with the user's initial, name and email. On the switch row, a press on the switch
 * and a press elsewhere both end in request(), which just asks the owner; what is shown changes
 * when the owner answers with setValue(). Titles and descriptions belong to the owner, while the
 * badge and the header's texts are fetched again on a change of language. Colours are either read
 * while painting or set again by applyLook() or render() when the look changes.
 */
#include "ui/common/settings_rows.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "ui/common/focus_ring.h"
#include "ui/common/keyboard_highlight.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/pill_label.h"
#include "ui/common/settings_rows_model.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace velmor {

namespace {

// Teal: the dark look's accent, the same in both looks.
QColor teal() {
    return design::VelmorTheme::dark().colors.accent;
}

// The tint of the circle behind a row's icon.
constexpr double kIconCircleOpacity = 0.15;

// The switch's thumb, on and off, inside its track.
constexpr int kThumbOn = design::IconSize::large;
constexpr int kThumbOff = design::IconSize::small;

// The initial on the avatar's teal circle.
class Avatar final : public QLabel {
public:
    explicit Avatar(QWidget *parent) : QLabel(parent) {
        setFixedSize(design::ControlSize::avatar, design::ControlSize::avatar);
        setAlignment(Qt::AlignCenter);
        // Plain text keeps a character such as "<" from being taken for markup.
        setTextFormat(Qt::PlainText);
        setFont(kit::brandFont(int(design::TypeSize::headline), design::FontWeight::bold));
        kit::setTextColour(*this, design::ThemeColors::foregroundOn(teal()));
    }

protected:
    void paintEvent(QPaintEvent *event) override {
        {
            // The inner block ends this painter before the label paints, since two painters must
            // not be active on one widget at the same time. The order also puts the initial on top
            // of the circle.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(teal());
            painter.drawEllipse(rect());
        }
        QLabel::paintEvent(event);
    }
};

// Paints just the tinted disc; the icon is a label placed inside as a child, which Qt draws above
// it.
class IconCircle final : public QWidget {
public:
    explicit IconCircle(QWidget *parent) : QWidget(parent) {
        setFixedSize(design::ControlSize::badge, design::ControlSize::badge);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(design::ThemeColors::withOpacity(teal(), kIconCircleOpacity));
        painter.drawEllipse(rect());
    }
};

} // namespace

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("settingsToggleSwitch"));
    // The switch stays out of the focus order, so the keyboard has one stop per row: the row
    // itself.
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
    // Asks for the opposite of the shown value and leaves on_ alone. Until setValue() is called, a
    // second click asks for the same value again.
    connect(this, &QAbstractButton::clicked, this, [this] { Q_EMIT changeRequested(!on_); });
}

// Emits nothing, so the owner can set a value without getting a request back.
void ToggleSwitch::setValue(bool on) {
    on_ = on;
    update();
}

QSize ToggleSwitch::sizeHint() const {
    return {design::ControlSize::switchWidth, design::ControlSize::switchHeight};
}

void ToggleSwitch::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &c = kit::colors();
    // A QRectF is used on purpose of the sums below: its right() is the true edge, x plus width,
    // while that of a QRect is one pixel less.
    const QRectF track(rect());
    const qreal radius = track.height() / 2;
    if (on_) {
        kit::paintBox(painter, track, radius, teal(), QColor(), 0);
    } else {
        kit::paintBox(painter, track, radius, c.surfaceContainerHighest, c.textSecondary, design::Stroke::emphasis);
    }
    const int thumb = on_ ? kThumbOn : kThumbOff;
    const bool atEnd = on_;
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    // The same margin is used above, below and at the near end, so the thumb sits evenly in the
    // track's rounded end. In a track 32 high, a thumb of 24 would get a margin of 4 and one of 16
    // a margin of 8.
    const qreal margin = (track.height() - thumb) / 2;
    // On means the end side and off the start side. The thumb is therefore on the right when on in
    // a left-to-right layout or off in a right-to-left one, and on the left in the other two
    // cases.
    const bool right = atEnd != rightToLeft;
    const qreal x = right ? track.right() - margin - thumb : track.left() + margin;
    painter.setPen(Qt::NoPen);
    painter.setBrush(on_ ? QColor(Qt::white) : c.textSecondary);
    painter.drawEllipse(QRectF(x, track.top() + margin, thumb, thumb));
}

SettingsToggle::SettingsToggle(QString title, QString description, bool value, ChangeAction onChanged, QWidget *parent)
    : QAbstractButton(parent),
      value_(value),
      onChanged_(std::move(onChanged)) {
    // Being checkable gives the row an on/off state in Qt's own terms. Clicks do not flip it,
    // because nextCheckState() is overridden.
    setCheckable(true);
    setChecked(value);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    makeAccessibleLeaf(*this);

    title_ = new TextBlock(this);
    title_->setFont(kit::brandFont(int(design::TypeSize::body), design::FontWeight::medium));
    title_->setWordWrap(true);
    description_ = new TextBlock(this);
    description_->setFont(kit::brandFont(int(design::TypeSize::bodySmall)));
    description_->setWordWrap(true);
    switch_ = new ToggleSwitch(this);
    switch_->setValue(value);
    // The switch accepts its own mouse presses, so they do not reach the row beneath and one press
    // makes one request. Both connections ask for the opposite of a value that setValue() keeps
    // equal in the row and the switch.
    connect(switch_, &ToggleSwitch::changeRequested, this, [this](bool next) { request(next); });
    connect(this, &QAbstractButton::clicked, this, [this] { request(!value_); });

    auto *texts = new QVBoxLayout;
    texts->setSpacing(design::Spacing::xxs);
    texts->addWidget(title_);
    texts->addWidget(description_);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(design::Spacing::l, design::Spacing::l, design::Spacing::l, design::Spacing::l);
    row->setSpacing(design::Spacing::m);
    // The texts take the spare width, which pushes the switch to the end of the row.
    row->addLayout(texts, 1);
    row->addWidget(switch_, 0, Qt::AlignVCenter);

    // Created after the texts and the switch, so it is stacked above them as a later sibling.
    ring_ = new FocusRingOverlay(this, design::Radius::largeCard, FocusRingOverlay::ring());
    ring_->followFocusOf(this);
    // paintEvent() tints a focused row in keyboard mode alone, so a change of mode needs a repaint
    // even when the focus does not move.
    connect(&KeyboardHighlight::instance(), &KeyboardHighlight::modeChanged, this, [this] { update(); });
    setTexts(title, description);
    applyLook();
}

// Three copies of the value are kept in step here: value_, the checked state and the switch.
// setChecked() can emit toggled() but not clicked(), and request() hangs on clicked(), so the
// owner's callback is not run again.
void SettingsToggle::setValue(bool value) {
    value_ = value;
    setChecked(value);
    switch_->setValue(value);
    update();
}

void SettingsToggle::setTexts(const QString &title, const QString &description) {
    title_->setText(title);
    description_->setText(description);
    // A hidden label takes no room in the layout, so a row without a description has no empty
    // second line.
    description_->setVisible(!description.isEmpty());
    setAccessibleName(title);
    setAccessibleDescription(description);
}

bool SettingsToggle::ringShown() const {
    return ring_->ringShown();
}

void SettingsToggle::request(bool value) {
    if (onChanged_) {
        onChanged_(value);
    }
}

// Qt calls this during a click, before it emits clicked(); the base version would flip the checked
// state there, ahead of the owner's answer.
void SettingsToggle::nextCheckState() {
    // The owner decides; the shown value changes only through setValue().
}

bool SettingsToggle::hitButton(const QPoint &pos) const {
    return rect().contains(pos);
}

// This and the three methods below ask the row's layout, which the constructor installs; they
// dereference it without a check, so the layout must stay in place.
QSize SettingsToggle::sizeHint() const {
    return layout()->totalSizeHint();
}

QSize SettingsToggle::minimumSizeHint() const {
    return layout()->totalMinimumSize();
}

bool SettingsToggle::hasHeightForWidth() const {
    return layout()->hasHeightForWidth();
}

// Both texts wrap, so a narrower row needs more lines and more height. The enclosing layout learns
// that through this method and hasHeightForWidth().
int SettingsToggle::heightForWidth(int width) const {
    return layout()->totalHeightForWidth(width);
}

void SettingsToggle::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), design::Radius::largeCard, c.surface, c.border, design::Stroke::hairline);
    // Stays an invalid colour when neither case applies, and then no layer is painted. Keyboard
    // focus wins over hover, so a focused row under the pointer gets one tint and not two.
    QColor tint;
    if (hasFocus() && KeyboardHighlight::instance().keyboardMode()) {
        tint = design::ThemeColors::withOpacity(teal(), design::kPressedLayer);
    } else if (underMouse()) {
        tint = design::ThemeColors::withOpacity(teal(), design::kHoverLayer);
    }
    if (tint.isValid()) {
        kit::paintBox(painter, QRectF(rect()), design::Radius::largeCard, tint, QColor(), 0);
    }
}

void SettingsToggle::keyPressEvent(QKeyEvent *event) {
    if (!kit::activateByKey(*this, event)) {
        QAbstractButton::keyPressEvent(event);
    }
}

void SettingsToggle::changeEvent(QEvent *event) {
    // No language handler is passed: the texts come from the owner, who has to call setTexts()
    // again after a change of language.
    kit::followChange(event, [this] { applyLook(); });
    QAbstractButton::changeEvent(event);
}

void SettingsToggle::applyLook() {
    const auto &c = kit::colors();
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*description_, c.textSecondary);
    update();
}

AccountActionRow::AccountActionRow(QString title, std::function<void()> onTap, design::Icon icon, QString subtitle,
                                   bool comingSoon, QWidget *parent)
    : QWidget(parent),
      icon_(icon) {
    // Has no parent yet; it is filled first and then handed to the ink well below together with
    // the tap action.
    auto *content = new QWidget;
    iconCircle_ = new IconCircle(content);
    iconLabel_ = new QLabel(iconCircle_);
    // The label covers the whole circle and centres its pixmap, which puts the icon in the middle
    // without a layout.
    iconLabel_->setFixedSize(design::ControlSize::badge, design::ControlSize::badge);
    iconLabel_->setAlignment(Qt::AlignCenter);
    title_ = new TextBlock(content);
    title_->setFont(kit::brandFont(int(design::TypeSize::body), design::FontWeight::medium));
    title_->setElideMode(Qt::ElideRight);
    subtitle_ = new TextBlock(content);
    subtitle_->setFont(kit::brandFont(int(design::TypeSize::label)));
    subtitle_->setWordWrap(true);
    chevron_ = new QLabel(content);
    chevron_->setFixedSize(design::IconSize::large, design::IconSize::large);

    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(design::Spacing::s);
    titleRow->addWidget(title_, 0);
    // The flag adds the badge and nothing else: the tap action is passed on either way. The other
    // methods test badge_ before using it, since a row without the flag has none.
    if (comingSoon) {
        badge_ = new PillLabel(content);
        badge_->setFont(kit::brandFont(int(design::TypeSize::caption), design::FontWeight::semibold));
        titleRow->addWidget(badge_, 0, Qt::AlignVCenter);
    }
    // The stretch takes up the spare width after the title, so the badge stays right beside it
    // instead of moving to the far end.
    titleRow->addStretch(1);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(design::Spacing::xxs / 2);
    texts->addLayout(titleRow);
    texts->addWidget(subtitle_);
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(design::Spacing::l, design::Spacing::m, design::Spacing::l, design::Spacing::m);
    row->setSpacing(design::Spacing::m);
    row->addWidget(iconCircle_, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
    row->addWidget(chevron_, 0, Qt::AlignVCenter);

    well_ = new TvFocusInkWell(design::Radius::box, std::move(onTap), content, this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(well_);
    // These calls need the widgets made above; setTexts() in particular writes to well_, so it
    // cannot move ahead of that line.
    setTexts(title, subtitle);
    applyLook();
    retranslate();
}

void AccountActionRow::setTexts(const QString &title, const QString &subtitle) {
    title_->setText(title);
    subtitle_->setText(subtitle);
    subtitle_->setVisible(!subtitle.isEmpty());
    // The name and description go on the ink well rather than on this outer widget, because the
    // well is the part that holds the tap action.
    well_->setAccessibleName(title);
    well_->setAccessibleDescription(subtitle);
}

void AccountActionRow::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { applyLook(); }, [this] { retranslate(); });
    QWidget::changeEvent(event);
}

void AccountActionRow::applyLook() {
    const auto &c = kit::colors();
    // The pixmaps are made in a given colour, so they are built again on each change of look.
    iconLabel_->setPixmap(design::iconPixmap(icon_, design::IconSize::medium, teal()));
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*subtitle_, c.textSecondary);
    chevron_->setPixmap(design::iconPixmap(design::Icon::chevronRight, design::IconSize::large, c.textSecondary,
                                           layoutDirection(), devicePixelRatioF()));
    // Casting null gives null, so a row without the badge skips this block.
    if (auto *badge = qobject_cast<PillLabel *>(badge_)) {
        const QColor orange = c.inProgress;
        badge->setColours(orange, design::ThemeColors::withOpacity(orange, kIconCircleOpacity), orange,
                          design::Stroke::hairline);
    }
}

// The badge is the one text this row fetches itself; title and subtitle change through setTexts().
void AccountActionRow::retranslate() {
    if (badge_) {
        badge_->setText(AppLocalizations::of()->comingSoonBadge());
    }
}

ProfileHeader::ProfileHeader(std::optional<QString> firstName, std::optional<QString> email, QWidget *parent)
    : QWidget(parent),
      firstName_(std::move(firstName)),
      email_(std::move(email)) {
    setObjectName(QString::fromLatin1(object_names::kProfileHeader));
    initial_ = new Avatar(this);
    name_ = new TextBlock(this);
    name_->setFont(kit::brandFont(int(design::TypeSize::titleSmall), design::FontWeight::semibold));
    name_->setElideMode(Qt::ElideRight);
    emailLabel_ = new TextBlock(this);
    emailLabel_->setFont(kit::brandFont(int(design::TypeSize::bodySmall)));
    emailLabel_->setElideMode(Qt::ElideRight);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(design::Spacing::xxs / 2);
    // This stretch and the equal one below the email keep the texts centred in height, also when
    // the email is hidden and the name stands alone.
    texts->addStretch(1);
    texts->addWidget(name_);
    texts->addWidget(emailLabel_);
    texts->addStretch(1);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(design::Spacing::l);
    row->addWidget(initial_, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
    render();
}

// The values are kept as given, not as shown, so render() can work out the texts again in another
// language.
void ProfileHeader::setAccount(const std::optional<QString> &firstName, const std::optional<QString> &email) {
    firstName_ = firstName;
    email_ = email;
    render();
}

QString ProfileHeader::shownName() const {
    return name_->text();
}

QString ProfileHeader::initial() const {
    return initial_->text();
}

// isHidden() tells whether the label itself was hidden by render(). isVisible() would also be
// false while the window is not yet on screen, and the email would then be reported as empty.
QString ProfileHeader::shownEmail() const {
    return emailLabel_->isHidden() ? QString() : emailLabel_->text();
}

void ProfileHeader::render() {
    const auto &c = kit::colors();
    const ProfileHeaderText text = profileHeaderText(firstName_, email_, *AppLocalizations::of());
    initial_->setText(text.initial);
    name_->setText(text.name);
    kit::setTextColour(*name_, c.textPrimary);
    emailLabel_->setVisible(text.email.has_value());
    // A missing email also clears the text, so an earlier account's address does not stay in the
    // hidden label.
    emailLabel_->setText(text.email.value_or(QString()));
    kit::setTextColour(*emailLabel_, c.textSecondary);
    // Name and email are joined into one phrase, so the header can be announced as a whole;
    // without an email there is no trailing comma.
    setAccessibleName(text.email ? text.name + QStringLiteral(", ") + *text.email : text.name);
}

void ProfileHeader::changeEvent(QEvent *event) {
    // One render() serves both kinds of change, since it sets the texts and the colours together.
    if (kit::isLookChange(event) || kit::isLanguageChange(event)) {
        render();
    }
    QWidget::changeEvent(event);
}

} // namespace velmor
