// The navigator's history, the unknown-route page, the overlay host's queue, placement, focus
// held and returned, overlays over overlays, and the view shown in place of one that failed to
// build.

#include "navigation/navigator.h"
#include "navigation/overlay_host.h"

#include "analytics/crash_recorder.h"
#include "l10n/app_localizations.h"
#include "runtime/errors.h"
#include "testing/console_capture.h"
#include "testing/virtual_time.h"
#include "ui/common/release_error_fallback.h"
#include "ui/common/route_pages.h"
#include "ui/common/unknown_route.h"
#include "ui/main/main_banners.h"
#include "ui/main/main_screen_view.h"
#include "ui/object_names.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <functional>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::flush;

void deleteLaterNow() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class NavigatorTest : public testing::VirtualTimeTest {
protected:
    NavigatorTest() {
        navigator = new Navigator([this](const RouteSettings &route) -> QWidget * {
            if (route.name == QStringLiteral("/broken")) {
                throw std::runtime_error("cannot build");
            }
            if (route.name == QStringLiteral("/form")) {
                auto *page = new QWidget;
                auto *column = new QVBoxLayout(page);
                column->addWidget(new QLabel(QStringLiteral("Sign in"), page));
                auto *button = new QPushButton(QStringLiteral("Continue"), page);
                button->setObjectName(QStringLiteral("formContinue"));
                column->addWidget(button);
                pages[route.name] = page;
                return page;
            }
            if (!known.contains(route.name)) {
                return new UnknownRoute([this] {
                    auto *gate = new QLabel(QStringLiteral("gate"));
                    gates << gate;
                    return gate;
                });
            }
            auto *page = new RoutePlaceholder(route.name);
            pages[route.name] = page;
            return page;
        });
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(navigator);
        window.resize(800, 600);
        window.show();
        flush();
    }

    QWidget window;
    Navigator *navigator;
    const QStringList known{"/", "/main", "/welcome", "/sign-in", "/login"};
    QMap<QString, QPointer<QWidget>> pages;
    QList<QPointer<QLabel>> gates;
};

TEST_F(NavigatorTest, HistoryOperationsKeepTheStackAndDeleteWhatLeavesIt) {
    navigator->push(QStringLiteral("/"));
    navigator->push(QStringLiteral("/welcome"));
    navigator->push(QStringLiteral("/login"));
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/welcome", "/login"}));
    EXPECT_EQ(navigator->currentPage(), pages["/login"]);
    EXPECT_TRUE(pages["/login"]->isVisible());
    EXPECT_FALSE(pages["/welcome"]->isVisible());

    EXPECT_TRUE(navigator->pop());
    deleteLaterNow();
    EXPECT_TRUE(pages["/login"].isNull());
    EXPECT_EQ(navigator->currentRouteName(), QStringLiteral("/welcome"));
    EXPECT_TRUE(pages["/welcome"]->isVisible());

    navigator->replace(QStringLiteral("/sign-in"));
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/sign-in"}));
    // A route below the top replaced in place; a widget inside a page stands for it.
    auto *inside = pages["/"]->findChild<QLabel *>(QString::fromLatin1(object_names::kRoutePlaceholder));
    navigator->replaceRoute(inside, QStringLiteral("/main"));
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/main", "/sign-in"}));
    EXPECT_EQ(navigator->currentRouteName(), QStringLiteral("/sign-in"));

    navigator->replaceAll(QStringLiteral("/welcome"));
    deleteLaterNow();
    EXPECT_EQ(navigator->routeNames(), QStringList{"/welcome"});
    EXPECT_TRUE(pages["/main"].isNull());
    EXPECT_TRUE(pages["/sign-in"].isNull());
    EXPECT_FALSE(navigator->pop());
    EXPECT_EQ(navigator->count(), 1);

    // A page that cannot be built changes nothing; a gone route cannot be replaced.
    EXPECT_THROW(navigator->push(QStringLiteral("/broken")), std::runtime_error);
    EXPECT_EQ(navigator->routeNames(), QStringList{"/welcome"});
    QLabel stranger;
    EXPECT_THROW(navigator->replaceRoute(&stranger, QStringLiteral("/main")), runtime::StateError);
    EXPECT_EQ(Navigator::of(pages["/welcome"]), navigator);
}

TEST_F(NavigatorTest, APageThatRefusesPopsRunsItsHandlerInsteadWhileItLives) {
    navigator->push(QStringLiteral("/"));
    navigator->push(QStringLiteral("/main"));
    // The refusal sits on a widget inside the page, as a screen inside its route's gate does.
    auto *screen = new QWidget(pages["/main"]);
    int refused = 0;
    Navigator::refusePops(*screen, [&] { ++refused; });

    EXPECT_FALSE(navigator->pop());
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/", "/main"}));

    // A route over it pops as usual; the refusal is asked again once it is on top.
    navigator->push(QStringLiteral("/login"));
    EXPECT_TRUE(navigator->pop());
    EXPECT_EQ(refused, 1);
    EXPECT_FALSE(navigator->pop());
    EXPECT_EQ(refused, 2);

    // Refusing again replaces the handler rather than adding one.
    int replaced = 0;
    Navigator::refusePops(*screen, [&] { ++replaced; });
    EXPECT_FALSE(navigator->pop());
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(replaced, 1);

    // The refusal ends with its widget.
    delete screen;
    EXPECT_TRUE(navigator->pop());
    EXPECT_EQ(navigator->routeNames(), QStringList{"/"});
    EXPECT_EQ(replaced, 1);

    // Removing or replacing a refusing route is not a pop.
    navigator->push(QStringLiteral("/main"));
    Navigator::refusePops(*pages["/main"], [&] { ++replaced; });
    EXPECT_TRUE(navigator->removeRoute(pages["/main"]));
    navigator->push(QStringLiteral("/main"));
    Navigator::refusePops(*pages["/main"], [&] { ++replaced; });
    navigator->replaceAll(QStringLiteral("/welcome"));
    EXPECT_EQ(navigator->routeNames(), QStringList{"/welcome"});
    EXPECT_EQ(replaced, 1);
}

// A new screen's first control takes the focus: the page itself, an unnamed container, was
// announced as a filler.
TEST_F(NavigatorTest, TheFocusGoesToTheFirstControlOfTheScreenShown) {
    navigator->push(QStringLiteral("/main"));
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    navigator->setFocus();
    flush();
    navigator->push(QStringLiteral("/form"));
    flush();
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("formContinue"));
}

TEST_F(NavigatorTest, AnUnknownFirstRouteShowsTheGateAndOnePushedOverAPageLeavesItself) {
    navigator->push(QStringLiteral("/no-such-route"));
    flush();
    ASSERT_EQ(gates.size(), 1);
    EXPECT_TRUE(gates[0]->isVisible());

    navigator->replaceAll(QStringLiteral("/main"));
    navigator->push(QStringLiteral("/no-such-route"));
    EXPECT_EQ(navigator->routeNames(), (QStringList{"/main", "/no-such-route"}));
    flush();
    // Nothing was shown for it, and after its first frame its route is gone.
    EXPECT_EQ(gates.size(), 1);
    EXPECT_EQ(navigator->routeNames(), QStringList{"/main"});
    EXPECT_TRUE(pages["/main"]->isVisible());
}

TEST(ReleaseErrorFallbackTest, AViewThatFailsToBuildIsReplacedOnceTheFallbackIsInstalled) {
    testing::ConsoleCapture console;
    const auto broken = []() -> QWidget * { throw std::runtime_error("cannot build"); };
    // Before start-up installs it, the failure reaches the caller.
    EXPECT_THROW(build_failure::guard(broken, QStringLiteral("route /x")), std::runtime_error);

    std::vector<FrameworkErrorDetails> reported;
    build_failure::installFallback();
    build_failure::setFrameworkErrorHook([&](const FrameworkErrorDetails &details) { reported.push_back(details); });
    std::unique_ptr<QWidget> shown(build_failure::guard(broken, QStringLiteral("route /x")));
    auto *fallback = qobject_cast<ReleaseErrorFallback *>(shown.get());
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->objectName(), QString::fromLatin1(object_names::kReleaseErrorFallback));
    EXPECT_EQ(fallback->text(), QStringLiteral("This section could not be loaded. Please try again."));
    EXPECT_EQ(fallback->contentsMargins(), QMargins(16, 16, 16, 16));
    EXPECT_EQ(console.count(QStringLiteral("Building route /x failed: cannot build")), 1);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].context, QStringLiteral("building route /x"));

    // In the language in scope.
    LocalizationScope german(lookupAppLocalizations(AppLocale(QStringLiteral("de"))));
    std::unique_ptr<QWidget> translated(build_failure::guard(broken, QStringLiteral("route /y")));
    EXPECT_EQ(qobject_cast<QLabel *>(translated.get())->text(),
              lookupAppLocalizations(AppLocale(QStringLiteral("de")))->sectionLoadFailed());
    build_failure::setFrameworkErrorHook({});
}

TEST(ReleaseErrorFallbackTest, ATabThatFailsToBuildIsReplacedAndTheOtherTabsStay) {
    testing::ConsoleCapture console;
    build_failure::installFallback();
    auto updates = std::make_shared<MacDirectUpdateBannerModel>(
        []() -> runtime::Task<std::optional<MacDirectRelease>> { co_return std::nullopt; });
    const auto makeTab = [](int index, QWidget *parent) -> QWidget * {
        if (index == MainScreenView::servers) {
            throw runtime::StateError(QStringLiteral("no catalogue"));
        }
        auto *page = new QWidget(parent);
        page->setObjectName(QString::number(index));
        return page;
    };
    QWidget root;
    auto *view = new MainScreenView(updates, {}, {}, &root, makeTab);
    EXPECT_NE(qobject_cast<ReleaseErrorFallback *>(view->tab(MainScreenView::servers)), nullptr);
    EXPECT_EQ(view->tab(MainScreenView::dashboard)->objectName(), QStringLiteral("0"));
    EXPECT_EQ(view->tab(MainScreenView::settings)->objectName(), QStringLiteral("2"));
    EXPECT_EQ(console.count(QStringLiteral("Building the servers tab failed: no catalogue")), 1);
}

// --- Overlays ----------------------------------------------------------------------------------------

class OverlayHostTest : public testing::VirtualTimeTest {
protected:
    OverlayHostTest() {
        auto *layout = new QVBoxLayout(&window);
        field = new QLineEdit(&window);
        field->setObjectName(QStringLiteral("field"));
        layout->addWidget(field);
        pageButton = new QPushButton(QStringLiteral("Sign Out"), &window);
        pageButton->setObjectName(QStringLiteral("pageButton"));
        layout->addWidget(pageButton);
        QObject::connect(pageButton, &QPushButton::clicked, &window, [this] { ++pagePresses; });
        layout->addStretch(1);
        window.resize(900, 600);
        window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        field->setFocus();
        flush();
        host = new OverlayHost(&window);
    }

    // An overlay that asks for `hint` and holds one button.
    class Sized final : public QWidget {
    public:
        explicit Sized(QSize hint) : hint_(hint) {}
        QSize sizeHint() const override { return hint_; }
        QSize minimumSizeHint() const override { return {}; }

    private:
        QSize hint_;
    };
    static QWidget *content(const QString &name, QSize size = QSize(300, 200)) {
        auto *widget = new Sized(size);
        widget->setObjectName(name);
        auto *button = new QPushButton(QStringLiteral("OK"), widget);
        button->setObjectName(name + QStringLiteral("Ok"));
        return widget;
    }

    // An overlay with `count` buttons named <name>0, <name>1, ...
    static QWidget *withButtons(const QString &name, int count) {
        auto *widget = new Sized(QSize(300, 200));
        widget->setObjectName(name);
        auto *column = new QVBoxLayout(widget);
        for (int i = 0; i < count; ++i) {
            auto *button = new QPushButton(name + QString::number(i), widget);
            button->setObjectName(name + QString::number(i));
            column->addWidget(button);
        }
        return widget;
    }
    // Every object assistive technology reaches from the window down.
    QList<QObject *> reachable() const {
        QList<QObject *> found;
        const std::function<void(QAccessibleInterface *)> visit = [&](QAccessibleInterface *at) {
            for (int i = 0; at && i < at->childCount(); ++i) {
                if (QAccessibleInterface *child = at->child(i)) {
                    found << child->object();
                    visit(child);
                }
            }
        };
        visit(QAccessible::queryAccessibleInterface(const_cast<QWidget *>(&window)));
        return found;
    }
    static QString focused() {
        QWidget *at = QApplication::focusWidget();
        return at ? at->objectName() : QStringLiteral("(none)");
    }
    // The names the focus visits on `presses` presses of `key`, from where it is now.
    static QStringList walk(Qt::Key key, int presses) {
        QStringList visited;
        for (int i = 0; i < presses; ++i) {
            QTest::keyClick(QApplication::focusWidget(), key,
                            key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
            visited << focused();
        }
        return visited;
    }

    QWidget window;
    QLineEdit *field;
    QPushButton *pageButton;
    int pagePresses = 0;
    OverlayHost *host;
};

TEST_F(OverlayHostTest, OneQueueInOrderEachWhenItsPlaceIsFree) {
    QWidget *first = content(QStringLiteral("first"));
    QWidget *second = content(QStringLiteral("second"));
    QWidget *toast = content(QStringLiteral("toast"), QSize(200, 40));
    auto firstResult = host->open(first);
    auto secondResult = host->open(second, {.kind = OverlayKind::slideOver});
    auto toastResult = host->open(toast, {.kind = OverlayKind::toast});

    EXPECT_EQ(host->shown(OverlayKind::dialog), first);
    // The toast's place is free, but it never overtakes the dialog waiting before it.
    EXPECT_EQ(host->shown(OverlayKind::toast), nullptr);
    EXPECT_EQ(host->queued(), 2u);
    EXPECT_EQ(OverlayHost::of(first), host);

    host->close(first, QStringLiteral("ok"));
    flush();
    ASSERT_TRUE(firstResult.isDone());
    EXPECT_EQ(testing::runToEnd(
                  [](runtime::Future<QVariant> f) -> runtime::Task<QVariant> { co_return co_await f; }(firstResult)),
              QVariant(QStringLiteral("ok")));
    EXPECT_EQ(host->shown(OverlayKind::slideOver), second);
    EXPECT_EQ(host->shown(OverlayKind::toast), toast);
    EXPECT_EQ(host->queued(), 0u);

    // The toast goes by itself after its time; the slide-over stays.
    testing::driveUntil([&] { return toastResult.isDone(); });
    EXPECT_EQ(host->shown(OverlayKind::toast), nullptr);
    EXPECT_EQ(host->shown(OverlayKind::slideOver), second);
    EXPECT_FALSE(secondResult.isDone());
}

TEST_F(OverlayHostTest, EachKindHasItsPlaceOverTheWindow) {
    struct Case {
        OverlayKind kind;
        Qt::LayoutDirection direction;
        QRect expected; // in the window's coordinates
    };
    const std::vector<Case> cases = {
        {OverlayKind::dialog, Qt::LeftToRight, QRect(300, 200, 300, 200)},
        {OverlayKind::slideOver, Qt::LeftToRight, QRect(600, 0, 300, 600)},
        {OverlayKind::slideOver, Qt::RightToLeft, QRect(0, 0, 300, 600)},
        {OverlayKind::toast, Qt::LeftToRight, QRect(300, 376, 300, 200)},
        {OverlayKind::banner, Qt::LeftToRight, QRect(0, 0, 900, 200)},
    };
    for (const auto &c : cases) {
        window.setLayoutDirection(c.direction);
        QWidget *widget = content(QStringLiteral("placed"));
        host->open(widget, {.kind = c.kind});
        flush();
        EXPECT_EQ(QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size()), c.expected);
        host->close(widget);
        flush();
    }
}

TEST_F(OverlayHostTest, ADialogIsCentredOnTheSizeItReallyTakes) {
    // A dialog's own width limits win over its size hint, and a wrapping text takes the height
    // it needs at that width: the centre must be worked out from that geometry.
    const QString longText = QStringLiteral("Your account is ready. Sign in with the email address and password you "
                                            "just chose to start protecting this device.");
    struct Case {
        const char *name;
        std::function<void(QWidget &)> limit;
        bool wraps; // holds a word-wrapped text, so its height follows its width
    };
    const std::vector<Case> cases = {
        {"plain", [](QWidget &) {}, false},
        {"fixed narrower than its hint", [](QWidget &w) { w.setFixedWidth(240); }, false},
        {"fixed wider than its hint", [](QWidget &w) { w.setFixedWidth(420); }, false},
        {"minimum wider than its hint", [](QWidget &w) { w.setMinimumWidth(380); }, false},
        {"maximum narrower than its hint", [](QWidget &w) { w.setMaximumWidth(220); }, false},
        {"wrapping text, fixed narrower than its hint", [](QWidget &w) { w.setFixedWidth(200); }, true},
    };
    for (const QSize windowSize : {QSize(900, 600), QSize(1280, 800)}) {
        window.resize(windowSize);
        for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
            window.setLayoutDirection(direction);
            flush();
            for (const auto &c : cases) {
                SCOPED_TRACE(::testing::Message()
                             << c.name << " in a " << windowSize.width() << "x" << windowSize.height() << " window, "
                             << (direction == Qt::RightToLeft ? "right to left" : "left to right"));
                QWidget *dialog = nullptr;
                if (c.wraps) {
                    dialog = new QWidget;
                    auto *column = new QVBoxLayout(dialog);
                    auto *text = new QLabel(longText, dialog);
                    text->setWordWrap(true);
                    column->addWidget(text);
                    column->addWidget(new QPushButton(QStringLiteral("OK"), dialog));
                } else {
                    dialog = content(QStringLiteral("dialog"));
                }
                c.limit(*dialog);
                host->open(dialog);
                flush();
                const QRectF placed(dialog->mapTo(&window, QPoint(0, 0)), dialog->size());
                const QPointF middle(window.width() / 2.0, window.height() / 2.0);
                EXPECT_NEAR(placed.center().x(), middle.x(), 1.0);
                EXPECT_NEAR(placed.center().y(), middle.y(), 1.0);
                if (c.wraps) {
                    EXPECT_EQ(dialog->height(), dialog->heightForWidth(dialog->width()));
                }
                host->close(dialog);
                flush();
                deleteLaterNow();
            }
        }
    }
}

TEST_F(OverlayHostTest, FocusMovesIntoAModalOverlayAndReturnsWhereItWas) {
    ASSERT_EQ(QApplication::focusWidget(), field);
    QWidget *dialog = content(QStringLiteral("dialog"));
    auto result = host->open(dialog);
    flush();
    EXPECT_EQ(QApplication::focusWidget(), dialog->findChild<QPushButton *>());

    // Escape dismisses it without a result; focus is back in the field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    flush();
    EXPECT_TRUE(result.isDone());
    EXPECT_EQ(host->shown(OverlayKind::dialog), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), field);

    // A press on the scrim dismisses only a dismissible overlay.
    for (const bool dismissible : {false, true}) {
        QWidget *next = content(QStringLiteral("next"));
        auto nextResult = host->open(next, {.dismissible = dismissible});
        flush();
        auto *scrim = window.findChild<QWidget *>(QString::fromLatin1(object_names::kOverlayScrim));
        ASSERT_NE(scrim, nullptr);
        QTest::mouseClick(scrim, Qt::LeftButton, {}, QPoint(5, 5));
        flush();
        EXPECT_EQ(nextResult.isDone(), dismissible);
        if (!dismissible) {
            host->close(next);
            flush();
        }
        deleteLaterNow();
    }
    // A toast never takes the focus.
    host->open(content(QStringLiteral("toast"), QSize(100, 30)), {.kind = OverlayKind::toast});
    flush();
    EXPECT_EQ(QApplication::focusWidget(), field);
}

TEST_F(OverlayHostTest, AModalOverlayHoldsTheKeyboardAndThePageTakesNoInput) {
    for (const OverlayKind kind : {OverlayKind::dialog, OverlayKind::slideOver}) {
        SCOPED_TRACE(kind == OverlayKind::dialog ? "dialog" : "slide-over");
        pageButton->setFocus();
        QWidget *overlay = withButtons(QStringLiteral("in"), 3);
        auto result = host->open(overlay, {.kind = kind});
        flush();
        ASSERT_EQ(focused(), QStringLiteral("in0"));

        // Tab and Shift+Tab go round the overlay's controls and never reach the page.
        EXPECT_EQ(walk(Qt::Key_Tab, 4), (QStringList{"in1", "in2", "in0", "in1"}));
        EXPECT_EQ(walk(Qt::Key_Backtab, 3), (QStringList{"in0", "in2", "in1"}));

        // Keys, pointer and assistive technology reach nothing beneath.
        for (QWidget *beneath : {static_cast<QWidget *>(field), static_cast<QWidget *>(pageButton)}) {
            EXPECT_FALSE(beneath->isEnabled()) << beneath->objectName().toStdString();
            EXPECT_TRUE(QAccessible::queryAccessibleInterface(beneath)->state().disabled);
        }
        EXPECT_FALSE(reachable().contains(pageButton));
        EXPECT_FALSE(reachable().contains(field));
        EXPECT_TRUE(reachable().contains(overlay->findChild<QPushButton *>(QStringLiteral("in2"))));
        QTest::mouseClick(pageButton, Qt::LeftButton);
        QTest::keyClick(pageButton, Qt::Key_Space);
        QTest::keyClicks(field, QStringLiteral("typed"));
        pageButton->click();
        flush();
        EXPECT_EQ(pagePresses, 0);
        EXPECT_EQ(field->text(), QString());
        EXPECT_TRUE(overlay->isEnabled());

        // Closed: focus is back on the control that opened it, and the page takes input again.
        host->close(overlay);
        flush();
        EXPECT_EQ(focused(), QStringLiteral("pageButton"));
        EXPECT_TRUE(field->isEnabled());
        EXPECT_TRUE(reachable().contains(pageButton));
        QTest::mouseClick(pageButton, Qt::LeftButton);
        EXPECT_EQ(pagePresses, 1);
        pagePresses = 0;
        deleteLaterNow();
    }
}

// Dialogs name the control the focus starts on with a focus proxy (Cancel of a confirmation):
// the focus starts there, Tab still goes round every control (Qt skips some while the proxy is
// set), and the focused control alone says it has the focus (the dialog reported it too, and a
// screen reader took the dialog for the focused control).
TEST_F(OverlayHostTest, TheFocusStartsOnTheControlADialogNamesAndTabStillGoesRoundAllOfThem) {
    QWidget *overlay = withButtons(QStringLiteral("in"), 3);
    overlay->setFocusProxy(overlay->findChild<QPushButton *>(QStringLiteral("in1")));
    auto result = host->open(overlay);
    flush();
    ASSERT_EQ(focused(), QStringLiteral("in1"));
    EXPECT_FALSE(overlay->hasFocus());
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(overlay)->state().focused);
    EXPECT_EQ(walk(Qt::Key_Tab, 3), (QStringList{"in2", "in0", "in1"}));
    EXPECT_EQ(walk(Qt::Key_Backtab, 3), (QStringList{"in0", "in2", "in1"}));
    host->close(overlay);
    flush();
}

TEST_F(OverlayHostTest, APageControlItsScreenDisabledStaysDisabledAfterAnOverlay) {
    pageButton->setEnabled(false);
    QWidget *overlay = withButtons(QStringLiteral("in"), 1);
    host->open(overlay);
    flush();
    host->close(overlay);
    flush();
    EXPECT_TRUE(field->isEnabled());
    EXPECT_FALSE(pageButton->isEnabled());
}

TEST_F(OverlayHostTest, AnOverlayAskedForFromTheOneOnTopStandsAboveItAndAnswersIt) {
    pageButton->setFocus();
    QWidget *panel = withButtons(QStringLiteral("panel"), 2);
    auto panelResult = host->open(panel, {.kind = OverlayKind::slideOver});
    flush();
    auto *ask = panel->findChild<QPushButton *>(QStringLiteral("panel1"));
    ask->setFocus();

    // Asked for by the page, a dialog waits for the panel; asked for by the panel, it shows at once.
    QWidget *fromPage = withButtons(QStringLiteral("later"), 1);
    auto laterResult = host->open(fromPage, {.from = pageButton});
    QWidget *question = withButtons(QStringLiteral("question"), 2);
    auto answer = host->open(question, {.from = ask});
    flush();
    EXPECT_EQ(host->shown(OverlayKind::dialog), question);
    EXPECT_EQ(host->modalDepth(), 2u);
    EXPECT_EQ(host->queued(), 1u);
    EXPECT_TRUE(question->isVisible());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(focused(), QStringLiteral("question0"));

    // The panel beneath takes no input while its question shows; focus stays in the question.
    EXPECT_FALSE(ask->isEnabled());
    EXPECT_FALSE(reachable().contains(ask));
    EXPECT_TRUE(reachable().contains(question));
    EXPECT_EQ(walk(Qt::Key_Tab, 2), (QStringList{"question1", "question0"}));
    EXPECT_EQ(walk(Qt::Key_Backtab, 1), (QStringList{"question1"}));

    // The answer reaches the panel, which stays, with the focus back on the control that asked.
    host->close(question, true);
    flush();
    ASSERT_TRUE(answer.isDone());
    EXPECT_EQ(
        testing::runToEnd([](runtime::Future<QVariant> f) -> runtime::Task<QVariant> { co_return co_await f; }(answer)),
        QVariant(true));
    EXPECT_EQ(host->shown(OverlayKind::slideOver), panel);
    EXPECT_FALSE(panelResult.isDone());
    EXPECT_EQ(focused(), QStringLiteral("panel1"));
    EXPECT_TRUE(ask->isEnabled());
    EXPECT_FALSE(pageButton->isEnabled());

    // Escape closes only the one on top; when what asked is gone, focus stays in the panel.
    QWidget *second = withButtons(QStringLiteral("second"), 1);
    auto secondAnswer = host->open(second, {.from = ask});
    flush();
    delete ask;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    flush();
    EXPECT_TRUE(secondAnswer.isDone());
    EXPECT_EQ(host->shown(OverlayKind::slideOver), panel);
    EXPECT_EQ(focused(), QStringLiteral("panel0"));

    // A panel closed under its question takes the question with it; then the page's dialog opens.
    QWidget *third = withButtons(QStringLiteral("third"), 1);
    auto thirdAnswer = host->open(third, {.from = panel});
    flush();
    host->close(panel);
    flush();
    EXPECT_TRUE(thirdAnswer.isDone());
    EXPECT_TRUE(panelResult.isDone());
    EXPECT_EQ(host->shown(OverlayKind::dialog), fromPage);
    EXPECT_EQ(host->modalDepth(), 1u);
    EXPECT_FALSE(pageButton->isEnabled());
    host->close(fromPage);
    flush();
    EXPECT_TRUE(laterResult.isDone());
    EXPECT_TRUE(pageButton->isEnabled());
    EXPECT_EQ(focused(), QStringLiteral("pageButton"));
}

} // namespace
} // namespace velmor
