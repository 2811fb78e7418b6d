// Busy buttons keep their own colours, measured from the pixels in both looks: the filled brand
// button at half strength behind its white spinner (also while it holds the focus), an outlined
// one with a spinner in its accent, a provider's button on its own fill with the spinner in its
// own foreground. A disabled button that is not busy keeps its dimmed look.

#include "design/colors.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/kit_style.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/onboarding/onboarding_parts.h"
#include "ui/sign_in/auth_card_shell.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <functional>

namespace velmor {
namespace {

using design::ThemeColors;
using testing::flush;

// The colour of `front` laid over `behind`.
QColor over(const QColor &front, const QColor &behind) {
    return ThemeColors::layer(behind, front.toRgb(), front.alphaF());
}

bool near(const QColor &a, const QColor &b) {
    const int tolerance = 3;
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QString rgb(const QColor &c) {
    return c.name(QColor::HexRgb);
}

// A plain page in the look's background colour, as the screens paint behind their buttons.
class Page : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), kit::colors().background); }
};

class BusyButtonsTest : public testing::KitWidgetTest {
public:
    ~BusyButtonsTest() override { design::applyTheme(false); }
};

TEST_F(BusyButtonsTest, ABusyButtonKeepsItsColourFamilyAndItsSpinnerStandsOutFromItsFill) {
    struct Made {
        QAbstractButton *button;
        bool busy;
    };
    struct Case {
        const char *name;
        std::function<Made(QWidget *)> make;
        // From the look's colours and the page colour behind the button.
        std::function<QColor(const ThemeColors &)> fill;
        std::function<QColor(const ThemeColors &)> spinner;
    };
    const auto filled = [](bool busy, bool enabled, bool outlined) {
        return [=](QWidget *page) {
            auto *button = new OnboardingFilledButton("busyProbe", design::ControlSize::button, page);
            button->setLabel(QStringLiteral("Allow VPN Profile"));
            button->setOutlined(outlined);
            button->setBusy(busy);
            button->setEnabled(enabled);
            return Made{button, busy};
        };
    };
    const auto social = [](NativeSocialProvider provider, bool busy) {
        return [=](QWidget *page) {
            auto *button = new SocialButton(provider, false, page);
            button->setBusy(busy);
            button->setEnabled(false);
            return Made{button, busy};
        };
    };
    const auto halfBrand = [](const ThemeColors &c) {
        return over(ThemeColors::withOpacity(c.primaryButton, 0.5), c.background);
    };
    const auto white = [](const ThemeColors &) { return QColor(Qt::white); };
    const auto own = [](NativeSocialProvider provider, bool dimmed) {
        return [=](const ThemeColors &c) {
            const QColor fill = SocialButton::coloursOf(provider, c.dark).background;
            return dimmed ? over(ThemeColors::withOpacity(fill, design::kDisabledOpacity), c.background) : fill;
        };
    };
    const auto ownForeground = [](NativeSocialProvider provider) {
        return [=](const ThemeColors &c) { return SocialButton::coloursOf(provider, c.dark).foreground; };
    };
    const std::vector<Case> cases{
        {"busy filled", filled(true, true, false), halfBrand, white},
        {"busy filled, also disabled", filled(true, false, false), halfBrand, white},
        {"disabled filled", filled(false, false, false), halfBrand, {}},
        {"busy outlined", filled(true, true, true), [](const ThemeColors &c) { return c.background; },
         [](const ThemeColors &c) { return c.accent; }},
        {"busy Apple", social(NativeSocialProvider::apple, true), own(NativeSocialProvider::apple, false),
         ownForeground(NativeSocialProvider::apple)},
        {"busy Google", social(NativeSocialProvider::google, true), own(NativeSocialProvider::google, false),
         ownForeground(NativeSocialProvider::google)},
        {"Apple waiting on the other",
         social(NativeSocialProvider::apple, false),
         own(NativeSocialProvider::apple, true),
         {}},
    };
    for (const bool dark : {false, true}) {
        design::applyTheme(dark);
        const ThemeColors &c = kit::colors();
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.name) + (dark ? ", dark" : ", light"));
            auto *page = new Page;
            page->setFixedSize(400, 120);
            const Made made = k.make(page);
            made.button->setGeometry(40, 36, 320, design::ControlSize::button);
            show(page);
            flush();
            const QImage image = page->grab().toImage();
            const QRect box = made.button->geometry();
            // Beside the label and the spinner, clear of the rounded corners and the edge.
            const QColor fill = image.pixelColor(box.left() + design::Spacing::l, box.center().y());
            EXPECT_TRUE(near(fill, k.fill(c)))
                << "fill " << rgb(fill).toStdString() << ", expected " << rgb(k.fill(c)).toStdString();
            BusyIndicator *spinner = nullptr;
            for (BusyIndicator *each : made.button->findChildren<BusyIndicator *>()) {
                if (each->isVisible()) {
                    spinner = each;
                }
            }
            EXPECT_EQ(spinner != nullptr, made.busy);
            if (!spinner) {
                delete page;
                continue;
            }
            // The arc's ink: the pixel inside the spinner that stands out most from the fill.
            const QRect arc(spinner->mapTo(page, QPoint(0, 0)), spinner->size());
            QColor ink = fill;
            for (int y = arc.top(); y <= arc.bottom(); ++y) {
                for (int x = arc.left(); x <= arc.right(); ++x) {
                    const QColor p = image.pixelColor(x, y);
                    if (design::contrastRatio(p, fill) > design::contrastRatio(ink, fill)) {
                        ink = p;
                    }
                }
            }
            EXPECT_TRUE(near(ink, k.spinner(c)))
                << "spinner " << rgb(ink).toStdString() << ", expected " << rgb(k.spinner(c)).toStdString();
            // Half the brand fill on the light page still leaves a white arc at about 2.2:1; the
            // grey of a plain disabled button left it near 1.3.
            EXPECT_GE(design::contrastRatio(ink, fill), 2.0)
                << "spinner " << rgb(ink).toStdString() << " on " << rgb(fill).toStdString();
            delete page;
        }
    }
}

} // namespace
} // namespace velmor
