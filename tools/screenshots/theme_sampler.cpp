/*
 * Builds a single scrollable page of sample widgets, meant to be shown at a given size and
 * captured. The Sampler constructor calls one builder function per section and stacks the results:
 * brand strip, then type and controls, with colours beside or below them by width, then the icon
 * grid. The builders read the current theme and texts once, while building, so both must be
 * applied before makeThemeSampler is called. They return widgets without a parent, which the
 * layouts then adopt. Keyboard focus is the one thing left until the page is shown.
 */
#include "theme_sampler.h"

#include "design/icons.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "design/typography.h"
#include "l10n/app_localizations.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace velmor::screenshots {

using namespace design;

namespace {

// Returns a label without a parent, so the caller must put it into a layout or it leaks. The
// colour goes into a copy of the label's own palette, which leaves the other palette roles as they
// were.
QLabel *text(const QString &content, const QFont &font, const QColor &colour) {
    auto *label = new QLabel(content);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    // By default a label guesses whether its text is rich text. Forcing plain text shows a
    // translation that contains angle brackets or an ampersand exactly as written.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel *heading(const QString &content) {
    return text(content, VelmorTypography::font(TypeSize::titleSmall, FontWeight::semibold),
                VelmorTheme::current().colors.textSecondary);
}

QLabel *picture(const QPixmap &pixmap) {
    auto *label = new QLabel;
    label->setPixmap(pixmap);
    return label;
}

// A colour sample with its token name and value.
class Swatch : public QWidget {
public:
    // Sets only the smallest size. The grid may stretch a swatch further, and painting then
    // follows the actual height and width.
    Swatch(QString name, QColor colour) : name_(std::move(name)), colour_(std::move(colour)) {
        setMinimumSize(150, ControlSize::spinner - Spacing::s);
    }

protected:
    // Draws a square chip at the leading edge, then the name in the upper half and the value in
    // the lower half of what remains. Border and text colours are looked up at each paint, whereas
    // the sample colour was fixed at construction.
    void paintEvent(QPaintEvent *) override {
        const ThemeColors &c = VelmorTheme::current().colors;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // One pixel stays free above and below, so the outline is not cut at the widget's edge. A
        // height of 30 gives a chip of 28, starting at 1.
        const int side = height() - 2;
        // In a right-to-left layout the rectangle is mirrored inside the widget: in a width of
        // 150, a chip of 28 at x 1 moves to x 121. In a left-to-right layout it stays where it is.
        const QRect chip = QStyle::visualRect(layoutDirection(), rect(), QRect(1, 1, side, side));
        painter.setPen(QPen(c.border, Stroke::hairline));
        painter.setBrush(colour_);
        painter.drawRoundedRect(chip, Radius::flag, Radius::flag);
        const QRect rest = QStyle::visualRect(layoutDirection(), rect(),
                                              QRect(side + Spacing::s, 0, width() - side - Spacing::s, height()));
        // Absolute, so that the values forced left to right still start at the chip.
        const int start = Qt::AlignAbsolute | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
        painter.setPen(c.textPrimary);
        painter.setFont(VelmorTypography::font(TypeSize::label, FontWeight::medium));
        // The name sits at the bottom of the upper half and the value at the top of the lower
        // half, so the two lines meet in the middle however tall the swatch becomes.
        painter.drawText(rest.adjusted(0, 0, 0, -height() / 2), start | Qt::AlignBottom, name_);
        painter.setPen(c.textSecondary);
        painter.setFont(VelmorTypography::mono(TypeSize::caption));
        // An opaque colour prints as six hex digits. One with transparency gets its alpha in
        // front: black at alpha 128 prints as #80000000, which keeps it distinct from solid black.
        const QString value =
            colour_.alpha() == 255 ? colour_.name().toUpper() : colour_.name(QColor::HexArgb).toUpper();
        painter.drawText(rest.adjusted(0, height() / 2, 0, 0), start | Qt::AlignTop | Qt::TextForceLeftToRight, value);
    }

private:
    QString name_;
    QColor colour_;
};

// Each row pairs a fixed-width tag in the mono font with a sample in the style it names. Tags of
// equal width make the samples start on one vertical line.
QWidget *typeColumn(const AppLocalizations &texts) {
    const ThemeColors &c = VelmorTheme::current().colors;
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(heading(QStringLiteral("Type")));
    // The list is written out by hand, so a new text size shows up on the page only after it is
    // added here with the weight to show it in.
    const std::vector<std::tuple<const char *, TypeSize, FontWeight>> styles{
        {"display", TypeSize::display, FontWeight::bold},
        {"headline", TypeSize::headline, FontWeight::bold},
        {"headlineSmall", TypeSize::headlineSmall, FontWeight::bold},
        {"titleLarge", TypeSize::titleLarge, FontWeight::bold},
        {"title", TypeSize::title, FontWeight::bold},
        {"brand", TypeSize::brand, FontWeight::semibold},
        {"titleSmall", TypeSize::titleSmall, FontWeight::semibold},
        {"bodyLarge", TypeSize::bodyLarge, FontWeight::regular},
        {"body", TypeSize::body, FontWeight::medium},
        {"bodySmall", TypeSize::bodySmall, FontWeight::regular},
        {"label", TypeSize::label, FontWeight::semibold},
        {"caption", TypeSize::caption, FontWeight::semibold},
    };
    for (const auto &[name, size, weight] : styles) {
        auto *row = new QHBoxLayout;
        row->setSpacing(Spacing::s);
        // Size and weight are printed as the numeric values of their enumerators, so these tags
        // follow a change to the enumerations by themselves.
        auto *tag = text(QStringLiteral("%1 %2/%3").arg(QString::fromLatin1(name)).arg(int(size)).arg(int(weight)),
                         VelmorTypography::mono(TypeSize::caption), c.textSecondary);
        tag->setFixedWidth(150);
        row->addWidget(tag);
        // The choice compares the enumerators' values and not the order of the list above. Sizes
        // from brand upwards show the title with a button text, smaller ones the host label.
        const QString sample = size >= TypeSize::brand
                                   ? texts.appTitle() + QStringLiteral(" · ") + texts.commonRetryButton()
                                   : texts.environmentHostLabel();
        auto *shown = text(sample, VelmorTypography::font(size, weight), c.textPrimary);
        shown->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); // cut, never widen the page
        row->addWidget(shown, 1);
        layout->addLayout(row);
    }
    auto *mono = new QHBoxLayout;
    mono->setSpacing(Spacing::s);
    // This tag is a fixed string, unlike those of the loop, so it has to be edited together with
    // the size and weight passed for the sample below.
    auto *tag = text(QStringLiteral("mono 14/500"), VelmorTypography::mono(TypeSize::caption), c.textSecondary);
    tag->setFixedWidth(150);
    mono->addWidget(tag);
    mono->addWidget(text(QStringLiteral("203.0.113.7  ↓ 12.4 MB/s  00:42:17"),
                         VelmorTypography::mono(TypeSize::body, FontWeight::medium), c.textPrimary),
                    1);
    layout->addLayout(mono);
    // Takes up the spare height when a neighbouring column is taller; without it the rows would be
    // spread apart.
    layout->addStretch(1);
    return column;
}

// Several samples share a caption, such as the enabled and the disabled OK button, so the object
// name is what tells them apart in a search of the widget tree.
QPushButton *button(const QString &label, const char *name, ButtonRole role) {
    auto *b = new QPushButton(label);
    b->setObjectName(QString::fromLatin1(name));
    b->setAccessibleName(label);
    setButtonRole(*b, role);
    return b;
}

QWidget *controlsColumn(const AppLocalizations &texts, bool wide) {
    const ThemeColors &c = VelmorTheme::current().colors;
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::s);
    layout->addWidget(heading(QStringLiteral("Controls")));

    auto *primary = button(texts.buttonOk(), "samplerPrimary", ButtonRole::primary);
    // The icon is drawn in the button's foreground colour at build time and does not follow a
    // later change of theme.
    primary->setIcon(icon(Icon::power, c.onPrimaryButton));
    layout->addWidget(primary);
    layout->addWidget(button(texts.commonRetryButton(), "samplerSecondary", ButtonRole::secondary));
    // The flag affects this pair alone: side by side on a wide page, one above the other on a
    // narrow one, where the column has less room.
    auto *row = new QBoxLayout(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    row->setSpacing(Spacing::s);
    row->addWidget(button(texts.doubleVpnStay(), "samplerText", ButtonRole::text));
    row->addWidget(button(texts.environmentBadgeBeta(), "samplerDanger", ButtonRole::danger));
    layout->addLayout(row);
    auto *disabled = button(texts.buttonOk(), "samplerDisabled", ButtonRole::primary);
    disabled->setEnabled(false);
    layout->addWidget(disabled);

    // Keyboard focus as it shows in keyboard highlight mode.
    auto *focusFrame = new QWidget;
    auto *focusLayout = new QVBoxLayout(focusFrame);
    focusLayout->setContentsMargins(0, 0, 0, 0);
    auto *focused = button(texts.commonRetryButton(), "samplerFocused", ButtonRole::secondary);
    focusLayout->addWidget(focused);
    // The property is set on a wrapper that holds this one button, so the other controls in the
    // column do not sit under it.
    focusFrame->setProperty(kKeyboardHighlightProperty, true);
    // Sampler::showEvent searches for this name, so the two strings must stay equal. A mismatch
    // raises no error: the sample would just be left without focus.
    focused->setProperty("samplerTakesFocus", true);
    layout->addWidget(focusFrame);

    auto *empty = new QLineEdit;
    empty->setObjectName(QStringLiteral("samplerEmptyField"));
    empty->setAccessibleName(texts.environmentHostLabel());
    // A placeholder is visible only while a field has no text, which is why the filled state needs
    // a second field.
    empty->setPlaceholderText(texts.environmentHostLabel());
    layout->addWidget(empty);
    auto *filled = new QLineEdit(QStringLiteral("api.velmorvpn.example"));
    filled->setObjectName(QStringLiteral("samplerFilledField"));
    filled->setAccessibleName(texts.environmentHostLabel());
    filled->setFont(VelmorTypography::mono(TypeSize::body));
    layout->addWidget(filled);

    auto *checks = new QHBoxLayout;
    for (const bool on : {true, false}) {
        auto *check = new QCheckBox(texts.environmentBadgeBeta());
        check->setObjectName(on ? QStringLiteral("samplerChecked") : QStringLiteral("samplerUnchecked"));
        check->setAccessibleName(check->text());
        check->setChecked(on);
        checks->addWidget(check);
    }
    layout->addLayout(checks);
    layout->addStretch(1);
    return column;
}

// The argument must be positive because it divides the index. The 24 tokens fill 12 rows with two
// columns and 6 rows with four.
QWidget *coloursColumn(int columns) {
    const ThemeColors &c = VelmorTheme::current().colors;
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::xxs);
    layout->addWidget(heading(QStringLiteral("Colours")));
    const std::vector<std::pair<const char *, QColor>> tokens{
        {"background", c.background},
        {"surface", c.surface},
        {"surfaceHighest", c.surfaceContainerHighest},
        {"border", c.border},
        {"textPrimary", c.textPrimary},
        {"textSecondary", c.textSecondary},
        {"textDisabled", c.textDisabled},
        {"accent", c.accent},
        {"onAccent", c.onAccent},
        {"primaryButton", c.primaryButton},
        {"onPrimaryButton", c.onPrimaryButton},
        {"primary", c.primary},
        {"onPrimary", c.onPrimary},
        {"primaryContainer", c.primaryContainer},
        {"secondary", c.secondary},
        {"onSecondary", c.onSecondary},
        {"error", c.error},
        {"onError", c.onError},
        {"information", c.information},
        {"protectedState", c.protectedState},
        {"inProgress", c.inProgress},
        {"notProtected", c.notProtected},
        {"focusRing", c.focusRing},
        {"scrim", c.scrim},
    };
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(Spacing::m);
    grid->setVerticalSpacing(Spacing::xxs);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Fills row by row: with four columns, index 5 lands in row 1, column 1, both counted from
        // zero.
        grid->addWidget(new Swatch(QString::fromLatin1(tokens[i].first), tokens[i].second), int(i) / columns,
                        int(i) % columns);
    }
    layout->addLayout(grid);
    layout->addStretch(1);
    return column;
}

// Takes its entries from allIcons(), so an icon added there appears without a change here. The
// column count must be at least 1, which the caller makes sure of.
QWidget *iconsRow(int columns) {
    const ThemeColors &c = VelmorTheme::current().colors;
    auto *block = new QWidget;
    auto *layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::xxs);
    layout->addWidget(heading(QStringLiteral("Icons")));
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(Spacing::xxs);
    grid->setVerticalSpacing(Spacing::xxs);
    int index = 0;
    for (const IconEntry &entry : allIcons()) {
        auto *cell = new QHBoxLayout;
        cell->setSpacing(Spacing::xs);
        cell->addWidget(picture(iconPixmap(entry.icon, IconSize::medium, c.accent)));
        auto *name = text(entry.name, VelmorTypography::font(TypeSize::caption), c.textSecondary);
        cell->addWidget(name, 1);
        grid->addLayout(cell, index / columns, index % columns);
        ++index;
    }
    layout->addLayout(grid);
    return block;
}

QWidget *brandRow(const AppLocalizations &texts) {
    const ThemeColors &c = VelmorTheme::current().colors;
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::s);
    // This logo follows the current look, while the second one below takes its accent from the
    // dark theme whichever look is active.
    layout->addWidget(picture(logoPixmap(ControlSize::spinner, c.dark)));
    layout->addWidget(
        text(texts.appTitle(), VelmorTypography::font(TypeSize::headline, FontWeight::bold), c.textPrimary));
    layout->addSpacing(Spacing::xxl);
    layout->addWidget(picture(logoPixmap(IconSize::large, VelmorTheme::dark().colors.accent)));
    layout->addStretch(1);
    // The tray icons on the panels they are for.
    for (const bool darkPanel : {true, false}) {
        auto *panel = new QLabel;
        // Without this a label does not paint its background, and the window colour set just below
        // would have no effect.
        panel->setAutoFillBackground(true);
        QPalette palette = panel->palette();
        // The background comes from the theme that matches the panel and not from the current one,
        // so both tray variants appear in either look.
        palette.setColor(QPalette::Window, VelmorTheme::of(darkPanel).colors.background);
        panel->setPalette(palette);
        panel->setContentsMargins(Spacing::s, Spacing::xxs, Spacing::s, Spacing::xxs);
        panel->setPixmap(trayIcon(darkPanel).pixmap(IconSize::badge, IconSize::badge));
        layout->addWidget(panel);
    }
    layout->addWidget(text(c.dark ? QStringLiteral("dark") : QStringLiteral("light"),
                           VelmorTypography::mono(TypeSize::label), c.textSecondary));
    return row;
}

class Sampler : public QScrollArea {
public:
    // The size decides the arrangement once. Resizing the window later stretches the columns but
    // does not switch between the wide and narrow forms.
    explicit Sampler(QSize size) {
        const auto texts = AppLocalizations::of();
        setObjectName(QStringLiteral("themeSampler"));
        setAccessibleName(QStringLiteral("Theme sampler"));
        // A scroll area accepts focus by default; here it must not compete with the button that is
        // meant to show it.
        setFocusPolicy(Qt::NoFocus);
        setFrameShape(QFrame::NoFrame);
        // Makes the page follow the width of the viewport. Otherwise it would keep the size its
        // contents ask for.
        setWidgetResizable(true);
        auto *page = new QWidget;
        page->setAutoFillBackground(true);
        auto *layout = new QVBoxLayout(page);
        layout->setContentsMargins(Spacing::xxl, Spacing::m, Spacing::xxl, Spacing::m);
        layout->setSpacing(Spacing::m);
        layout->addWidget(brandRow(*texts));
        // Wide: type, controls and colours side by side; narrow: the colours below.
        const bool wide = size.width() >= 1100;
        auto *columns = new QHBoxLayout;
        columns->setSpacing(Spacing::xxxl);
        columns->addWidget(typeColumn(*texts), 3);
        columns->addWidget(controlsColumn(*texts, wide), 2);
        if (wide) {
            columns->addWidget(coloursColumn(2), 3);
        }
        layout->addLayout(columns);
        if (!wide) {
            layout->addWidget(coloursColumn(4));
        }
        // Gives each icon cell about 96 pixels of the width left between the side margins. With
        // margins of 32, a width of 1280 gives 1216 / 96 = 12 columns. A very small width gives 1,
        // so iconsRow never divides by zero.
        layout->addWidget(iconsRow(std::max(1, (size.width() - 2 * Spacing::xxl) / 96)));
        layout->addStretch(1);
        // The page gets its layout before it is handed over, as QScrollArea requires, and from
        // here on the scroll area owns it.
        setWidget(page);
        resize(size);
    }

protected:
    void showEvent(QShowEvent *event) override {
        QScrollArea::showEvent(event);
        // The focus sample: focus goes to it once the page is shown.
        for (QPushButton *b : findChildren<QPushButton *>()) {
            // A property that was never set reads as false, so the unmarked buttons are passed
            // over.
            if (b->property("samplerTakesFocus").toBool()) {
                // A focus ring shows only in the active window, so activation comes first. The tab
                // reason makes the focus count as reached by keyboard.
                QApplication::setActiveWindow(this);
                b->setFocus(Qt::TabFocusReason);
            }
        }
    }
};

} // namespace

// The caller owns the page and must show it, since the focus sample takes focus only in the show
// event.
std::unique_ptr<QWidget> makeThemeSampler(QSize size) {
    return std::make_unique<Sampler>(size);
}

} // namespace velmor::screenshots
