/*
 * Turns the colours of the dark or light scheme into a palette and one application-wide style
 * sheet, each pair built on first use and then kept. applyTheme installs a pair on the
 * QApplication and records the choice in two file-level flags, which current() and isDarkApplied()
 * read back. A button's role and busy state and a window's keyboard highlight are dynamic
 * properties that the sheet's selectors match. The setters therefore change the property first and
 * then polish the affected widgets again, because Qt does not re-evaluate such selectors on its
 * own. The logo and tray images are rendered separately from SVG resources.
 */
#include "design/theme.h"

#include "design/brand.h"
#include "design/metrics.h"
#include "design/system_color_scheme.h"
#include "design/typography.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace velmor::design {

namespace {

// A dimmed or busy filled button: its own fill at this opacity.
constexpr double kDimmedFillOpacity = 0.5;

// Until a theme is applied, current() and isDarkApplied() answer dark. The second flag tells that
// default from a real choice; without it a first applyTheme(true) would look like a repeat and be
// skipped.
bool appliedDark = true;
bool appliedOnce = false;

const QString kLogo = QStringLiteral(":/design/logo.svg");
// Named after the scheme they are shown on, not after the file: the dark scheme takes the light
// drawing and the other way round.
const QString kTrayForDark = QStringLiteral(":/design/tray_light.svg");
const QString kTrayForLight = QStringLiteral(":/design/tray_dark.svg");

// The #rrggbb form has no room for alpha, so a translucent colour is written as rgba() with its
// alpha from 0 to 255, for example rgba(10, 20, 30, 128). Converting to RGB first makes the
// components valid for colours given in another model.
QString css(const QColor &colour) {
    const QColor c = colour.toRgb();
    if (c.alpha() == 255) {
        return c.name(QColor::HexRgb);
    }
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QString px(int value) {
    return QString::number(value) + QStringLiteral("px");
}

// Fills all three groups alike and then overrides a few disabled roles, so the overrides must come
// after the loop. A role left out here would keep whatever Qt derives for it and could clash with
// the scheme.
QPalette makePalette(const ThemeColors &c) {
    QPalette p;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, c.background);
        p.setColor(group, QPalette::WindowText, c.textPrimary);
        p.setColor(group, QPalette::Base, c.surface);
        p.setColor(group, QPalette::AlternateBase, c.surfaceContainerHighest);
        p.setColor(group, QPalette::ToolTipBase, c.surface);
        p.setColor(group, QPalette::ToolTipText, c.textPrimary);
        p.setColor(group, QPalette::PlaceholderText, c.textSecondary);
        p.setColor(group, QPalette::Text, c.textPrimary);
        p.setColor(group, QPalette::Button, c.surface);
        p.setColor(group, QPalette::ButtonText, c.textPrimary);
        p.setColor(group, QPalette::BrightText, c.onError);
        p.setColor(group, QPalette::Light, c.surfaceContainerHighest);
        p.setColor(group, QPalette::Midlight, ThemeColors::layer(c.surface, c.textPrimary, kContainerLayer / 2));
        p.setColor(group, QPalette::Mid, c.border);
        p.setColor(group, QPalette::Dark, ThemeColors::layer(c.border, c.textPrimary, kPressedLayer));
        p.setColor(group, QPalette::Shadow, ThemeColors::layer(c.background, Qt::black, 0.5));
        p.setColor(group, QPalette::Highlight, c.accent);
        p.setColor(group, QPalette::HighlightedText, c.onAccent);
        p.setColor(group, QPalette::Link, c.accent);
        p.setColor(group, QPalette::LinkVisited, c.accent);
    }
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, c.textDisabled);
    }
    // A selection in a disabled widget loses the accent, so it does not look active.
    p.setColor(QPalette::Disabled, QPalette::Highlight, c.border);
    return p;
}

// Joins the rules into one sheet. Between selectors of equal weight the later rule wins, so the
// order of the blocks is part of the result: plain buttons, then roles, then busy, with keyboard
// focus at the end.
QString makeStyleSheet(const ThemeColors &c) {
    const QString hover = css(ThemeColors::layer(c.background, c.textPrimary, kHoverLayer));
    const QString pressed = css(ThemeColors::layer(c.background, c.textPrimary, kPressedLayer));
    const QString primaryHover = css(ThemeColors::layer(c.primaryButton, c.onPrimaryButton, kHoverLayer));
    const QString primaryPressed = css(ThemeColors::layer(c.primaryButton, c.onPrimaryButton, kPressedLayer));
    // Mixed with the primary button's text colour because the danger button's label uses that
    // colour too.
    const QString dangerHover = css(ThemeColors::layer(c.error, c.onPrimaryButton, kHoverLayer));
    const QString dangerPressed = css(ThemeColors::layer(c.error, c.onPrimaryButton, kPressedLayer));
    // Kept translucent, unlike the mixed hover colours, so a text button's tint works on whatever
    // lies behind it.
    const QString accentTint = css(ThemeColors::withOpacity(c.accent, kHoverLayer));
    const QString disabledFill = css(ThemeColors::withOpacity(c.textPrimary, kPressedLayer));
    // Dimmed and busy filled buttons stay in their own colour, at half strength.
    const QString dimmedPrimary = css(ThemeColors::withOpacity(c.primaryButton, kDimmedFillOpacity));
    const QString dimmedDanger = css(ThemeColors::withOpacity(c.error, kDimmedFillOpacity));
    const QString menuHover = css(ThemeColors::layer(c.surface, c.textPrimary, kHoverLayer));
    // The height a bordered control needs inside its border to reach the smallest target.
    const QString innerTarget = px(ControlSize::minTarget - 2 * Stroke::hairline);
    const QString role = QString::fromLatin1(kButtonRoleProperty);
    const QString highlight = QString::fromLatin1(kKeyboardHighlightProperty);

    QString s;
    s += QStringLiteral("QPushButton { background: transparent; color: %1; border: %2 solid %3; border-radius: %4;"
                        " min-height: %5; padding: 0 %6; font-weight: 600; }\n"
                        "QPushButton:hover { background: %7; }\n"
                        "QPushButton:pressed { background: %8; }\n"
                        "QPushButton:disabled { color: %9; }\n")
             .arg(css(c.textPrimary), px(Stroke::hairline), css(c.border), px(Radius::box), innerTarget, px(Spacing::l),
                  hover, pressed, css(c.textDisabled));
    // The first arg call takes the nine lowest markers, %1 to %9, and the second the two that are
    // left, %10 and %11. A new marker must keep this numbering or the values shift. Disabled
    // filled buttons make their border transparent instead of dropping it, so their size stays the
    // same.
    s += QStringLiteral(
             "QPushButton[%1=\"primary\"] { background: %2; color: %3; border-color: %2; }\n"
             "QPushButton[%1=\"primary\"]:hover { background: %4; border-color: %4; }\n"
             "QPushButton[%1=\"primary\"]:pressed { background: %5; border-color: %5; }\n"
             "QPushButton[%1=\"danger\"] { background: %6; color: %3; border-color: %6; }\n"
             "QPushButton[%1=\"danger\"]:hover { background: %7; border-color: %7; }\n"
             "QPushButton[%1=\"danger\"]:pressed { background: %8; border-color: %8; }\n"
             "QPushButton[%1=\"danger\"]:disabled {"
             " background: %9; border-color: transparent; color: %10; }\n"
             "QPushButton[%1=\"primary\"]:disabled { background: %11; border-color: transparent; color: %3; }\n")
             .arg(role, css(c.primaryButton), css(c.onPrimaryButton), primaryHover, primaryPressed, css(c.error),
                  dangerHover, dangerPressed, disabledFill)
             .arg(css(c.textDisabled), dimmedPrimary);
    // Busy, enabled or not, neither hover nor press changes the fill.
    const QString busy = QString::fromLatin1(kButtonBusyProperty);
    // Spells out each state so that a busy selector carries one condition more than the role's own
    // :hover, :pressed and :disabled rules and outweighs them. For primary that gives four
    // selectors sharing one fill. No text colour is set, so the label keeps the one from the
    // role's rule.
    const auto busyRule = [&](const QString &name, const QString &fill) {
        QStringList selectors;
        for (const QString state :
             {QString(), QStringLiteral(":hover"), QStringLiteral(":pressed"), QStringLiteral(":disabled")}) {
            // A bool property is compared as text, so true matches "true" here, while false or a
            // property that was not set matches nothing.
            selectors << QStringLiteral("QPushButton[%1=\"%2\"][%3=\"true\"]%4").arg(role, name, busy, state);
        }
        // The arg call belongs to the literal alone; the joined selectors are already complete and
        // are not searched for markers.
        return selectors.join(QStringLiteral(", ")) +
               QStringLiteral(" { background: %1; border-color: transparent; }\n").arg(fill);
    };
    // Only the filled roles get a busy look. Secondary and text buttons have no fill to hold
    // still.
    s += busyRule(QStringLiteral("primary"), dimmedPrimary);
    s += busyRule(QStringLiteral("danger"), dimmedDanger);
    s += QStringLiteral("QPushButton[%1=\"text\"] { background: transparent; color: %2; border-color: transparent; }\n"
                        "QPushButton[%1=\"text\"]:hover { background: %3; }\n"
                        "QPushButton[%1=\"text\"]:disabled { color: %4; }\n")
             .arg(role, css(c.accent), accentTint, css(c.textDisabled));
    // Text fields mark their focus in every mode: it is where typing goes.
    s += QStringLiteral(
             "QLineEdit, QPlainTextEdit, QTextEdit { background: %1; color: %2;"
             " border: %3 solid %4; border-radius: %5; selection-background-color: %6; selection-color: %7; }\n"
             "QLineEdit { min-height: %8; padding: 0 %9; }\n"
             "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus {"
             " border-color: %6; }\n"
             "QLineEdit:disabled { color: %10; }\n")
             .arg(css(c.surface), css(c.textPrimary), px(Stroke::hairline), css(c.border), px(Radius::box),
                  css(c.accent), css(c.onAccent), innerTarget, px(Spacing::m))
             .arg(css(c.textDisabled));
    s += QStringLiteral("QToolTip { background: %1; color: %2; border: %3 solid %4; padding: %5 %6; }\n"
                        "QMenu { background: %1; color: %2; border: %3 solid %4; padding: %5; }\n"
                        "QMenu::item { padding: %7 %6; border-radius: %8; }\n"
                        "QMenu::item:selected { background: %9; }\n")
             .arg(css(c.surface), css(c.textPrimary), px(Stroke::hairline), css(c.border), px(Spacing::xxs),
                  px(Spacing::s), px(Spacing::xs), px(Radius::flag), menuHover);
    // The margin on both sides makes the handle thinner than the bar by twice its value. The
    // minimum length keeps the handle large enough to grab in very long content, and the
    // zero-sized line controls remove the arrow buttons.
    s += QStringLiteral("QScrollBar:vertical { background: transparent; width: %1; margin: 0; }\n"
                        "QScrollBar:horizontal { background: transparent; height: %1; margin: 0; }\n"
                        "QScrollBar::handle { background: %2; border-radius: %3; margin: %4; }\n"
                        "QScrollBar::handle:vertical { min-height: %5; }\n"
                        "QScrollBar::handle:horizontal { min-width: %5; }\n"
                        "QScrollBar::handle:hover { background: %6; }\n"
                        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }\n"
                        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
             .arg(px(Spacing::sm), css(c.border), px(Spacing::xxs / 2 + 1), px(Spacing::xxs / 2), px(Spacing::xxxl),
                  css(c.textSecondary));
    // Check boxes: an outlined box, filled with the accent and marked when checked.
    const bool lightMark = contrastRatio(QColor(0xFFE6EDF3), c.accent) >= contrastRatio(QColor(0xFF1F2328), c.accent);
    // Width and height exclude the border, so twice its thickness is taken off and the whole box
    // comes out at the button icon's size.
    s += QStringLiteral("QCheckBox { color: %1; spacing: %2; }\n"
                        "QCheckBox::indicator { width: %3; height: %3; border: %4 solid %5; border-radius: %6;"
                        " background: transparent; }\n"
                        "QCheckBox::indicator:checked { background: %7; border-color: %7; image: url(%8); }\n"
                        "QCheckBox::indicator:disabled { border-color: %9; }\n")
             .arg(css(c.textPrimary), px(Spacing::s), px(IconSize::button - 2 * Stroke::emphasis), px(Stroke::emphasis),
                  css(c.textSecondary), px(Radius::link), css(c.accent),
                  lightMark ? QStringLiteral(":/design/check_light.svg") : QStringLiteral(":/design/check_dark.svg"),
                  css(c.textDisabled));
    // Keyboard focus, only in keyboard highlight mode: a ring in the focus colour.
    s += QStringLiteral("*[%1=\"true\"] QPushButton:focus { border: %2 solid %3; }\n"
                        "*[%1=\"true\"] QCheckBox:focus, *[%1=\"true\"] QRadioButton:focus { border: %2 solid %3;"
                        " border-radius: %4; }\n")
             .arg(highlight, px(Stroke::focusRing), css(c.focusRing), px(Radius::link));
    // The focus rules have to stay last. They weigh as much as a role's :hover rule, one attribute
    // and one state each, so only their position lets the ring's border win on a focused button
    // under the pointer.
    return s;
}

VelmorTheme makeTheme(bool dark) {
    VelmorTheme theme;
    theme.colors = ThemeColors::make(dark);
    theme.palette = makePalette(theme.colors);
    theme.styleSheet = makeStyleSheet(theme.colors);
    return theme;
}

// Before the application object exists there is no ratio to ask for, and 1.0 stands in.
qreal appPixelRatio() {
    return qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
}

// Qt matches property selectors when a widget is polished, so a changed property shows only after
// this round trip. The style is fetched once so that both calls go to the same object.
void repolish(QWidget &widget) {
    QStyle *style = widget.style();
    style->unpolish(&widget);
    style->polish(&widget);
    widget.update();
}

} // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference, even across a change of scheme.
const VelmorTheme &VelmorTheme::light() {
    static const VelmorTheme theme = makeTheme(false);
    return theme;
}

const VelmorTheme &VelmorTheme::dark() {
    static const VelmorTheme theme = makeTheme(true);
    return theme;
}

const VelmorTheme &VelmorTheme::of(bool dark) {
    return dark ? VelmorTheme::dark() : VelmorTheme::light();
}

// Follows the last applied scheme. A reference taken earlier still points at the old theme after a
// switch, so ask again instead of storing it.
const VelmorTheme &VelmorTheme::current() {
    return of(appliedDark);
}

void applyTheme(bool dark) {
    if (appliedOnce && appliedDark == dark) {
        return;
    }
    // Without a QApplication nothing is recorded, so a later call still goes through the whole
    // first-time setup.
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (app == nullptr) {
        return;
    }
    if (!appliedOnce) {
        // Read before our palette replaces the desktop's.
        (void)platformPaletteIsDark();
        // One style on every desktop, so the looks are the same everywhere.
        if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
            // QApplication takes ownership of the style. If Fusion cannot be created, the
            // platform's style stays in use and the rest of the setup goes on.
            QApplication::setStyle(fusion);
        }
        QApplication::setFont(VelmorTypography::font(TypeSize::body));
    }
    // Recorded before the palette and the sheet are installed, because both make widgets receive
    // change events at once. A handler that asks for current() or isDarkApplied() then gets the
    // new scheme, not the old one.
    appliedOnce = true;
    appliedDark = dark;
    const VelmorTheme &theme = VelmorTheme::of(dark);
    QApplication::setPalette(theme.palette);
    app->setStyleSheet(theme.styleSheet);
}

bool isDarkApplied() {
    return appliedDark;
}

QPixmap logoPixmap(int height, const QColor &colour) {
    return tintedSvg(kLogo, height, colour, appPixelRatio());
}

// All sizes or nothing: if one rendering fails, the result is an empty icon, which a caller can
// detect with isNull(). The ratio of 1.0 makes each listed size a count of real pixels.
QIcon trayIcon(bool darkScheme) {
    const QString path = darkScheme ? kTrayForDark : kTrayForLight;
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        const QPixmap pixmap = tintedSvg(path, size, QColor(), 1.0);
        if (pixmap.isNull()) {
            return {};
        }
        icon.addPixmap(pixmap);
    }
    return icon;
}

void setButtonRole(QAbstractButton &button, ButtonRole role) {
    // These words are what the sheet's selectors compare with, so both places must change
    // together. The sheet has no rule for "secondary"; such a button gets the plain QPushButton
    // look.
    const char *name = "secondary";
    switch (role) {
    case ButtonRole::primary:
        name = "primary";
        break;
    case ButtonRole::secondary:
        break;
    case ButtonRole::text:
        name = "text";
        break;
    case ButtonRole::danger:
        name = "danger";
        break;
    }
    button.setProperty(kButtonRoleProperty, QString::fromLatin1(name));
    repolish(button);
}

void setButtonBusy(QAbstractButton &button, bool busy) {
    // A property that was never set reads as false, so clearing the busy state on a fresh button
    // does nothing and saves the polish.
    if (button.property(kButtonBusyProperty).toBool() == busy) {
        return;
    }
    button.setProperty(kButtonBusyProperty, busy);
    // Only push buttons take their look from the style sheet.
    if (qobject_cast<QPushButton *>(&button)) {
        repolish(button);
    }
}

void setKeyboardHighlight(QWidget &window, bool on) {
    if (window.property(kKeyboardHighlightProperty).toBool() == on) {
        return;
    }
    // Set before the loop, since each child's polish looks up through its ancestors for this
    // value. The search below covers nested children too, and a control added later picks the
    // state up at its own first polish.
    window.setProperty(kKeyboardHighlightProperty, on);
    // Only the controls whose focus the style sheet draws are polished again: a new polish
    // puts back the palette a widget had at its first one, which would undo colours set since.
    for (QWidget *child : window.findChildren<QWidget *>()) {
        if (qobject_cast<QPushButton *>(child) || qobject_cast<QCheckBox *>(child) ||
            qobject_cast<QRadioButton *>(child)) {
            repolish(*child);
        }
    }
}

} // namespace velmor::design
