// The overlay widgets as the host shows them: the alert (focus on OK, Enter, Escape and the
// scrim close it, the message localized), the toast (gone after its time, its action), the
// banner's close button, and the side panel (its edge by text direction, its three ways to close
// with no value, a value given, a tall body scrolling under the fixed header).

#include "kit_widget_test.h"

#include "navigation/overlay_host.h"
#include "ui/common/notice_banner.h"
#include "ui/common/platform_alert.h"
#include "ui/common/slide_over_modal.h"
#include "ui/common/toast.h"
#include "ui/object_names.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::flush;

// Awaits the future inside a small task that is run to its end, so the caller gets the value
// itself. The lambda takes the future as a parameter and captures nothing: a coroutine copies its
// parameters into its own frame, while a capture would sit in the temporary closure. A close
// without a value comes back as an invalid QVariant, which is what the tests check with isValid().
QVariant resultOf(const runtime::Future<QVariant> &future) {
    return testing::runToEnd(
        [](runtime::Future<QVariant> f) -> runtime::Task<QVariant> { co_return co_await f; }(future));
}

// Puts a focused line edit and an overlay host into the shown window. The field doubles as the
// widget handed to the show functions and as the place where focus must return after a close.
class OverlayWidgetsTest : public testing::KitWidgetTest {
public:
    OverlayWidgetsTest() {
        field = new QLineEdit(&window);
        field->setObjectName(QStringLiteral("field"));
        layout->addWidget(field);
        layout->addStretch(1);
        // The window is shown and made active before setFocus(), because hasFocus() is true only
        // in an active window. The field then holds the focus before any overlay opens, which the
        // later checks of returned or untouched focus depend on.
        showWindow();
        field->setFocus();
        host = new OverlayHost(&window);
        flush();
    }

    // Takes the parent widget of the dialog shown as its scrim. It is null when no dialog is open,
    // so a caller opens one and flushes first.
    QWidget *scrim() const {
        QWidget *shown = host->shown(OverlayKind::dialog);
        return shown ? shown->parentWidget() : nullptr;
    }
    // A widget named `name` inside the modal overlay shown now (closed ones wait for deletion).
    template<typename W = QWidget>
    W *inModal(const char *name) const {
        // The search starts at the overlay the host shows now and not at the window. Tests that
        // open several alerts in a row may still have an old one in the window under the same
        // object names, and find() could return that one.
        QWidget *shown = host->shown(OverlayKind::dialog);
        return shown ? shown->findChild<W *>(QString::fromLatin1(name)) : nullptr;
    }

    QLineEdit *field;
    OverlayHost *host;
};

TEST_F(OverlayWidgetsTest, TheAlertOpensWithOkFocusedAndEnterClosesIt) {
    // The future is kept to show both sides of the close: it must still be pending while the alert
    // is open and done after Enter.
    auto result = showPlatformAwareError(field, QStringLiteral("@apiNoConnection"));
    flush();
    auto *alert = find<AlertDialog>(object_names::kPlatformAlert);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(host->shown(OverlayKind::dialog), alert);
    EXPECT_EQ(find<QLabel>(object_names::kPlatformAlertTitle)->text(), QStringLiteral("VelmorVPN"));
    // The token is shown in the language in scope, as plain text.
    EXPECT_EQ(alert->message(), QStringLiteral("No connection to the server"));
    EXPECT_EQ(find<QLabel>(object_names::kPlatformAlertMessage)->textFormat(), Qt::PlainText);
    auto *ok = find<QPushButton>(object_names::kPlatformAlertOk);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    EXPECT_TRUE(ok->hasFocus());
    EXPECT_FALSE(result.isDone());

    // The key goes to whatever widget holds the focus, not straight to the OK button, so the press
    // takes the same route as a user's. key() flushes afterwards, which lets the close finish
    // before the next check.
    key(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(result.isDone());
    EXPECT_FALSE(resultOf(result).isValid());
    EXPECT_EQ(host->shown(OverlayKind::dialog), nullptr);
    // Focus goes back where it was.
    EXPECT_TRUE(field->hasFocus());
}

TEST_F(OverlayWidgetsTest, TheAlertAlsoClosesByItsButtonEscapeAndTheScrim) {
    // The actions capture nothing and look their widgets up when they run, because each pass opens
    // a new alert. The scrim is pressed at (5, 5), close to its corner, to stay clear of the alert
    // itself.
    const std::vector<std::pair<const char *, std::function<void(OverlayWidgetsTest &)>>> ways{
        {"OK",
         [](OverlayWidgetsTest &t) { QTest::mouseClick(t.inModal(object_names::kPlatformAlertOk), Qt::LeftButton); }},
        {"Escape", [](OverlayWidgetsTest &) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }},
        {"scrim", [](OverlayWidgetsTest &t) { QTest::mouseClick(t.scrim(), Qt::LeftButton, {}, QPoint(5, 5)); }},
    };
    for (const auto &[name, close] : ways) {
        SCOPED_TRACE(name);
        // An empty message still opens the alert.
        auto result = showPlatformAwareError(field, QString());
        // The alert is looked up after a flush, as in the other tests here. The assertion then
        // stops the test before a close action would use a null widget.
        flush();
        ASSERT_NE(host->shown(OverlayKind::dialog), nullptr);
        close(*this);
        // This second flush lets the close run to its end. Without it the next pass could begin
        // while the old alert is still the one shown.
        flush();
        EXPECT_TRUE(result.isDone());
        EXPECT_EQ(host->shown(OverlayKind::dialog), nullptr);
    }
}

// The message holds both a tag and an entity. Read as rich text, the tag would vanish and "&amp;"
// would turn into "&", so an unchanged string shows that neither was interpreted.
TEST_F(OverlayWidgetsTest, PlainTextStaysTextInTheAlert) {
    (void)showPlatformAwareError(field, QStringLiteral("<b>not bold</b> &amp;"));
    flush();
    EXPECT_EQ(find<AlertDialog>(object_names::kPlatformAlert)->message(), QStringLiteral("<b>not bold</b> &amp;"));
}

TEST_F(OverlayWidgetsTest, AToastGoesAfterItsTimeAndItsActionClosesItFirst) {
    auto plain = showToast(field, QStringLiteral("Saved"), 3000ms);
    flush();
    auto *toast = find<Toast>(object_names::kToast);
    ASSERT_NE(toast, nullptr);
    EXPECT_EQ(toast->message(), QStringLiteral("Saved"));
    // No action label was given, so there is no button and the accessor returns null.
    EXPECT_EQ(toast->actionButton(), nullptr);
    EXPECT_TRUE(field->hasFocus()); // a toast takes no focus
    // The two steps bracket the limit: at 2999 ms the toast must still be pending, and 1 ms more
    // makes exactly 3000 ms and ends it.
    scheduler.advance(2999ms);
    flush();
    EXPECT_FALSE(plain.isDone());
    scheduler.advance(1ms);
    flush();
    EXPECT_TRUE(plain.isDone());

    // Starts as true so that the last check fails both when the action is not run and when it runs
    // with the toast still up. It becomes false only if the host shows no toast at the moment the
    // action is called.
    bool shownWhenRun = true;
    auto withAction = showToast(field, QStringLiteral("Stayed"), 3000ms, QStringLiteral("Ask again"),
                                [&] { shownWhenRun = host->shown(OverlayKind::toast) != nullptr; });
    flush();
    auto *action = find<QPushButton>(object_names::kToastAction);
    ASSERT_NE(action, nullptr);
    // The scheduler is not advanced after this toast opens, so its end comes from the click and
    // not from its 3000 ms.
    QTest::mouseClick(action, Qt::LeftButton);
    flush();
    EXPECT_TRUE(withAction.isDone());
    EXPECT_FALSE(shownWhenRun);
}

TEST_F(OverlayWidgetsTest, ABannerOverTheWindowClosesByItsCloseButton) {
    auto *banner = new NoticeBanner(NoticeBanner::Tone::error, design::Icon::warning, QStringLiteral("Failed"));
    // The button is added before the banner is handed over, so its name, tooltip and width can be
    // checked first. Neither pointer is dereferenced after the click below, since closing may
    // delete the banner.
    auto *close = banner->addCloseButton(QStringLiteral("bannerClose"));
    EXPECT_EQ(close->accessibleName(), QStringLiteral("Close"));
    EXPECT_EQ(close->toolTip(), QStringLiteral("Close"));
    EXPECT_GE(close->width(), design::ControlSize::minTarget);
    auto result = showBanner(field, banner);
    flush();
    // The host must show the very widget that was passed in, not a wrapper around it.
    EXPECT_EQ(host->shown(OverlayKind::banner), banner);
    EXPECT_EQ(banner->geometry().top(), 0);
    QTest::mouseClick(close, Qt::LeftButton);
    flush();
    EXPECT_TRUE(result.isDone());
    EXPECT_EQ(host->shown(OverlayKind::banner), nullptr);
}

// --- The side panel --------------------------------------------------------------------------------

class SlideOverTest : public OverlayWidgetsTest {
public:
    // A body of `rows` buttons, each a control with a name.
    static QWidget *body(int rows) {
        // Built without a parent, since the panel that receives it takes it into its own layout.
        // Rows are named from "row0" to one below the count, so body(40) ends with "row39".
        auto *made = new QWidget;
        auto *column = new QVBoxLayout(made);
        for (int i = 0; i < rows; ++i) {
            auto *button = new QPushButton(QStringLiteral("Row %1").arg(i));
            button->setObjectName(QStringLiteral("row%1").arg(i));
            // Keeps rows from being squeezed to fit. Forty rows outgrow the 600-pixel window as
            // soon as one is taller than 15 pixels, which the scrolling test needs.
            button->setMinimumHeight(design::ControlSize::button);
            column->addWidget(button);
        }
        return made;
    }

    // Null when no side panel is shown or when the overlay is of another class, so tests assert on
    // it before use.
    SlideOverModal *panel() const { return qobject_cast<SlideOverModal *>(host->shown(OverlayKind::slideOver)); }
};

TEST_F(SlideOverTest, ThePanelStandsAtTheEndEdgeOfTheTextDirection) {
    for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        SCOPED_TRACE(direction == Qt::LeftToRight ? "left to right" : "right to left");
        // Set on the window before the panel opens, so the panel starts out in the direction under
        // test.
        window.setLayoutDirection(direction);
        auto result = SlideOverModal::show(field, QStringLiteral("Language"), design::Icon::language, body(2));
        flush();
        SlideOverModal *shown = panel();
        ASSERT_NE(shown, nullptr);
        // A widget's own geometry is relative to its parent, so the panel is mapped into window
        // coordinates before its edges are compared with the window's.
        const QRect at(shown->mapTo(&window, QPoint(0, 0)), shown->size());
        EXPECT_EQ(at.width(), design::Breakpoint::panel);
        EXPECT_EQ(at.top(), 0);
        EXPECT_EQ(at.height(), window.height());
        if (direction == Qt::LeftToRight) {
            // QRect::right() is left + width - 1: in a window 900 pixels wide, a panel flush with
            // the right edge gives 899.
            EXPECT_EQ(at.right(), window.width() - 1);
        } else {
            EXPECT_EQ(at.left(), 0);
        }
        EXPECT_EQ(shown->title(), QStringLiteral("Language"));
        // Closes with the default argument, and the flush after it clears the panel away before
        // the next direction opens its own.
        shown->closeWith();
        flush();
        EXPECT_TRUE(result.isDone());
    }
}

TEST_F(SlideOverTest, TheCloseButtonTheScrimAndEscapeEachCloseItWithNoValue) {
    const std::vector<std::pair<const char *, std::function<void(SlideOverTest &)>>> ways{
        {"close button", [](SlideOverTest &t) { QTest::mouseClick(t.panel()->closeButton(), Qt::LeftButton); }},
        // Beside the panel, over the blurred copy of the window: the press is hit-tested as the
        // window system delivers it.
        {"scrim",
         [](SlideOverTest &t) {
             // The window keeps its left-to-right default here, so the panel stands at the right
             // and x = 5 falls beside it.
             QTest::mouseClick(t.window.windowHandle(), Qt::LeftButton, {}, QPoint(5, t.window.height() / 2));
         }},
        {"Escape", [](SlideOverTest &) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }},
    };
    for (const auto &[name, close] : ways) {
        SCOPED_TRACE(name);
        auto result = SlideOverModal::show(field, QStringLiteral("Sessions"), design::Icon::devices, body(3));
        flush();
        ASSERT_NE(panel(), nullptr);
        // Keyboard focus moved into the panel.
        ASSERT_TRUE(panel()->isAncestorOf(QApplication::focusWidget()));
        // The Escape row depends on the focus check above: it sends the key to the focused widget,
        // which has to be inside the panel for the press to concern it.
        close(*this);
        flush();
        ASSERT_TRUE(result.isDone());
        EXPECT_FALSE(resultOf(result).isValid());
        EXPECT_EQ(host->shown(OverlayKind::slideOver), nullptr);
    }
}

TEST_F(SlideOverTest, AValueGivenToClosingReachesTheCaller) {
    auto result = SlideOverModal::show(field, QStringLiteral("Language"), design::Icon::language, body(1));
    flush();
    // The panel is found from a widget inside its body, which is how a row can close the panel it
    // sits in without holding a pointer to it.
    SlideOverModal::of(find("row0"))->closeWith(QStringLiteral("de"));
    flush();
    EXPECT_EQ(resultOf(result), QVariant(QStringLiteral("de")));
}

TEST_F(SlideOverTest, ATallBodyScrollsUnderTheFixedHeader) {
    (void)SlideOverModal::show(field, QStringLiteral("Sessions"), design::Icon::devices, body(40));
    flush();
    SlideOverModal *shown = panel();
    ASSERT_NE(shown, nullptr);
    QScrollArea *scroll = shown->scrollArea();
    QScrollBar *bar = scroll->verticalScrollBar();
    // With a range of 0 the body would fit, the scroll below would move nothing, and the header
    // check would prove nothing.
    ASSERT_GT(bar->maximum(), 0);
    // Both positions are taken in the panel's coordinates, so they can be compared with each other
    // now and, for the header, with the same measurement after scrolling.
    const QPoint headerAt = shown->header()->mapTo(shown, QPoint(0, 0));
    const QPoint firstRowAt = find("row0")->mapTo(shown, QPoint(0, 0));
    EXPECT_GE(firstRowAt.y(), headerAt.y() + shown->header()->height());

    bar->setValue(bar->maximum());
    flush();
    EXPECT_EQ(shown->header()->mapTo(shown, QPoint(0, 0)), headerAt);
    EXPECT_TRUE(shown->header()->isVisible());
    // The last row came into view inside the scrolling area, below the header.
    QWidget *last = find("row39");
    // Measured against the viewport, the part of the scroll area that is visible. Containing the
    // whole rectangle means that the last row is not cut off at either end.
    const QRect lastInViewport(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(lastInViewport));
    // A negative y puts the top of the first row above the viewport, so the rows really moved.
    EXPECT_LT(find("row0")->mapTo(scroll->viewport(), QPoint(0, 0)).y(), 0);
}

} // namespace
} // namespace velmor
