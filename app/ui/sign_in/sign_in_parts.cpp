/*
 * Provides the widgets and helpers that sign-in screens are put together from. The widgets keep
 * themselves current: a change of look or language refreshes the back button, and a resize or a
 * new code refits the code label. The status line passes its changed texts to announceLive, which
 * raises the accessibility events. The free functions keep no state of their own.
 */
#include "ui/sign_in/sign_in_parts.h"

#include "design/icons.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "design/typography.h"
#include "l10n/app_localizations.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/focus_ring.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/text_block.h"
#include "ui/onboarding/onboarding_parts.h"

#include <QAccessible>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmor {

using design::ControlSize;
using design::Spacing;

SignInBackButton::SignInBackButton(const char *objectName, QWidget *parent) : QPushButton(parent) {
    setObjectName(QString::fromLatin1(objectName));
    setProperty(design::kButtonRoleProperty, QStringLiteral("text"));
    setFixedSize(ControlSize::minTarget, ControlSize::minTarget);
    setFocusPolicy(Qt::StrongFocus);
    setIconSize({design::IconSize::large, design::IconSize::large});
    withTvFocus(*this, kit::Corners::all(design::Radius::box), false);
    makeAccessibleLeaf(*this);
    refresh();
}

void SignInBackButton::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { refresh(); }, [this] { refresh(); });
    QPushButton::changeEvent(event);
}

// The icon has its colour drawn in and the tooltip is translated, so one refresh serves both kinds
// of change. The button shows no text, so the tooltip is also its accessible name.
void SignInBackButton::refresh() {
    setIcon(design::icon(design::Icon::arrowBack, kit::colors().textPrimary));
    setToolTip(AppLocalizations::of()->backButtonTooltip());
    setAccessibleName(toolTip());
}

SignInCodeLabel::SignInCodeLabel(int size, int minSize, qreal letterSpacing, QWidget *parent)
    : QLabel(parent),
      size_(size),
      minSize_(minSize),
      letterSpacing_(letterSpacing) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setLayoutDirection(Qt::LeftToRight);
    setFont(fontOf(size_));
    // The height is taken from the largest size, not from the fitted one, so a code that has to
    // shrink does not move the layout either.
    setFixedHeight(QFontMetrics(fontOf(size_)).height() + Spacing::s);
    setMinimumWidth(0);
    // The width hint of the text is ignored, so the layout does not try to make room for the code
    // at full size. The label takes the width it is given and fit() adapts the font to it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QFont SignInCodeLabel::fontOf(int size) const {
    QFont font = design::VelmorTypography::mono(size, design::FontWeight::bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing_);
    return font;
}

void SignInCodeLabel::setCode(const QString &code) {
    setText(code);
    fit();
}

void SignInCodeLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    fit();
}

// Starts from size_ again on each call, so the code grows back when the label widens. It goes down
// one pixel at a time: with size_ 32 and minSize_ 20, a code that first fits at 27 takes five
// steps, and one still too wide at 20 stays at 20. An empty text or a zero width leaves the full
// size.
void SignInCodeLabel::fit() {
    int size = size_;
    while (!text().isEmpty() && width() > 0 && size > minSize_ &&
           QFontMetrics(fontOf(size)).horizontalAdvance(text()) > width()) {
        --size;
    }
    if (font().pixelSize() != size) {
        setFont(fontOf(size));
    }
}

SignInStatusLine::SignInStatusLine(const char *objectName, QWidget *parent) : QWidget(parent) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(Spacing::s);
    row->addStretch(1);
    spinner_ = new BusyIndicator(design::IconSize::small, design::Stroke::emphasis, this);
    spinner_->setObjectName(QString::fromLatin1(objectName) + QStringLiteral("Spinner"));
    row->addWidget(spinner_, 0, Qt::AlignTop);
    text_ = onboardingText(this, int(design::TypeSize::body), design::FontWeight::medium, std::nullopt, true);
    text_->setObjectName(QString::fromLatin1(objectName));
    row->addWidget(text_);
    row->addStretch(1);
}

void SignInStatusLine::setLine(const QString &text, bool spinning, bool failed) {
    // Has to be read before setText replaces the old text. A call that changes just the spinner or
    // the colour is not announced again.
    const bool changed = text_->text() != text;
    text_->setText(text);
    text_->setAccessibleName(text);
    kit::setTextColour(*text_, failed ? kit::colors().error : kit::colors().textSecondary);
    spinner_->setVisible(spinning);
    if (changed) {
        announceLive(*text_);
    }
}

QString spokenSignInCode(const QString &code) {
    QStringList characters;
    for (const QChar c : code) {
        characters << QString(c);
    }
    return AppLocalizations::of()->tvCodeSemanticLabel(characters.join(QLatin1Char(' ')));
}

// Sends two events: the first says that the name is no longer the one known, the second asks for
// attention to it. The accessible name must be set before the call, as setLine does.
void announceLive(QWidget &widget) {
    QAccessibleEvent changed(&widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    QAccessibleEvent alert(&widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

QScrollArea *centredScrollPage(QWidget *content, int maxWidth, QWidget *parent) {
    auto *page = new QWidget;
    page->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(page);
    const QMargins padding = OnboardingTopBar::screenPadding();
    column->setContentsMargins(padding.left(), Spacing::xxl, padding.right(), Spacing::xxl);
    // The equal stretches above and below centre the content while there is height to spare. When
    // the content is taller they shrink to nothing and the page scrolls.
    column->addStretch(1);
    column->addWidget(centredColumn(content, maxWidth, page));
    column->addStretch(1);
    auto *scroll = kit::pageScrollArea(parent);
    // The page was made without a parent; the scroll area takes ownership of it here.
    scroll->setWidget(page);
    scroll->viewport()->setAutoFillBackground(false);
    return scroll;
}

} // namespace velmor
