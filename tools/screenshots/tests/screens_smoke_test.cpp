// Every registered screen renders (English, light) without a crash and without a visible control
// that assistive technology or a test could not find, and survives a change of look, direction
// and language; plain buttons of several screens take Return, Enter and Space; the rule that
// finds unnamed controls; and the registry's checks of fixture names.

#include "fixture_registry.h"

#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_support.h"
#include "testing/key_presses.h"
#include "ui/common/button_keys.h"
#include "ui/dashboard/dashboard_tab.h"
#include "ui/object_names.h"
#include "ui/servers/servers_tab.h"
#include "ui/settings/settings_tab.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmor::screenshots {
namespace {

// Returns names, not fixtures, because the registry is local and its fixtures go with it. Each
// test looks its name up again in a registry of its own.
std::vector<std::string> fixtureNames() {
    FixtureRegistry registry;
    registerFixtures(registry);
    std::vector<std::string> names;
    for (const Fixture &fixture : registry.fixtures()) {
        names.push_back(fixture.name.toStdString());
    }
    return names;
}

class ScreenSmokeTest : public ::testing::TestWithParam<std::string> {
protected:
    // The pointer leads into the member registry, so it stays good for the length of the test.
    // Call this once per test: a second call would register the same names again, and the registry
    // throws on a duplicate. The result is null if no fixture has the name, so callers assert on
    // it first.
    const Fixture *fixture() {
        registerFixtures(registry_);
        for (const Fixture &f : registry_.fixtures()) {
            if (f.name.toStdString() == GetParam()) {
                return &f;
            }
        }
        return nullptr;
    }

private:
    FixtureRegistry registry_;
};

TEST_P(ScreenSmokeTest, RendersWithEveryControlNamed) {
    const Fixture *fixture = this->fixture();
    ASSERT_NE(fixture, nullptr);
    QStringList unnamed;
    const QImage image =
        renderFixture(*fixture, RenderSettings{}, [&](QWidget &root) { unnamed = unnamedControls(root); });
    // The image is measured in device pixels and the default size in logical ones. At a ratio of
    // 2, a size of 100 by 80 must give an image of 200 by 160.
    EXPECT_EQ(image.size(), kDefaultSize * image.devicePixelRatio());
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(QLatin1Char('\n')).toStdString();
}

// The texts on screen under `root` that are a catalogue key or a message token in place of the
// text it names: a screen or fixture handed the key where the catalogue's text belongs.
QStringList keysShownAsText(QWidget &root) {
    // Matches a single word that could be a key, with an optional "@" before it and optional
    // arguments after a "|". "signIn" and "@tvSignInBusy" match; "Sign in" does not, because of
    // its space, and is skipped without a look in the catalogue.
    static const QRegularExpression word(QStringLiteral("\\A@?[A-Za-z][A-Za-z0-9]*(\\|.*)?\\z"));
    const AppLocalizations &t = *AppLocalizations::of();
    QStringList found;
    for (QWidget *widget : root.findChildren<QWidget *>()) {
        // Parts hidden within the screen, such as the pages of a stack that are not in front, are
        // left out.
        if (!widget->isVisibleTo(&root)) {
            continue;
        }
        QString text;
        if (const auto *label = qobject_cast<QLabel *>(widget)) {
            text = label->text();
        } else if (const auto *button = qobject_cast<QAbstractButton *>(widget)) {
            text = button->text();
        }
        text = text.trimmed();
        if (!word.match(text).hasMatch()) {
            continue;
        }
        // For "@someKey|3" this drops the "@", then keeps what stands before the first "|", which
        // gives "someKey".
        const QString key = text.startsWith(QLatin1Char('@')) ? text.mid(1).section(QLatin1Char('|'), 0, 0) : text;
        const std::optional<QString> named = t.messageText(key);
        // A token is wrong on screen even if the catalogue does not know its key. A bare word
        // counts only if it is a key whose text differs from it, so an ordinary one-word label, or
        // a key that equals its own text, passes.
        if (text.startsWith(QLatin1Char('@')) || (named && *named != text)) {
            found << QStringLiteral("%1 \"%2\" shows \"%3\"")
                         .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName(), text);
        }
    }
    return found;
}

TEST_P(ScreenSmokeTest, ShowsNoCatalogueKeyInPlaceOfItsText) {
    const Fixture *fixture = this->fixture();
    ASSERT_NE(fixture, nullptr);
    QStringList keys;
    (void)renderFixture(*fixture, RenderSettings{}, [&](QWidget &root) { keys = keysShownAsText(root); });
    EXPECT_TRUE(keys.isEmpty()) << keys.join(QLatin1Char('\n')).toStdString();
}

// Hands a change of language to every window at once, as the application does on its next turn
// once another catalogue is in scope.
void deliverLanguageChange() {
    // Only windows are addressed, since Qt hands this event on from a window to its children.
    // `sendEvent` returns after the handlers have run, so a caller can check the result on the
    // next line.
    for (QWidget *window : QApplication::topLevelWidgets()) {
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(window, &change);
    }
}

// Qt delivers a change of look, direction or language by walking a list of widgets (every widget,
// or a window's children); a screen that deletes a widget while it walks crashes the program (the
// look changes at sign-in and sign-out, the language from the settings).
TEST_P(ScreenSmokeTest, ChangesOfLookDirectionAndLanguageDeleteNoWidgetWhileQtDeliversThem) {
    const Fixture *fixture = this->fixture();
    ASSERT_NE(fixture, nullptr);
    int deleted = 0;
    // Starts at -1 so that the test fails if the callback never reaches its end, where 0 would
    // look like success.
    int deletedDuringDelivery = -1;
    // The context of all the connections below. It is declared after the counters and so destroyed
    // before them, which cuts the connections before the integers they write to are gone.
    QObject connections;
    (void)renderFixture(*fixture, RenderSettings{}, [&](QWidget &) {
        // Watches every widget in the program, not only those under the root, because a change of
        // look or direction goes to all of them.
        for (QWidget *each : QApplication::allWidgets()) {
            QObject::connect(each, &QObject::destroyed, &connections, [&deleted] { ++deleted; });
        }
        // Each change is made and then undone, so both ways are covered: dark and back to light,
        // right to left and back, German and back.
        design::applyTheme(true);
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        design::applyTheme(false);
        {
            LocalizationScope german(lookupAppLocalizations(AppLocale(QStringLiteral("de"))));
            deliverLanguageChange();
        }
        // Sent again once the German scope has closed, so the screens also go through the return
        // to the earlier language.
        deliverLanguageChange();
        // Read before the callback returns, because widgets destroyed with the fixture afterwards
        // raise `deleted` too. A screen that uses `deleteLater` passes, as that deletion waits for
        // a later turn of the event loop.
        deletedDuringDelivery = deleted;
    });
    EXPECT_EQ(deletedDuringDelivery, 0);
}

// What a screen reader would announce wrongly at each place Tab stops in `root`: every widget
// Qt's Tab would focus there must be a control with a name (never an unnamed pane or filler).
QStringList tabStopProblems(QWidget &root) {
    using R = QAccessible::Role;
    // `Document` is accepted here but has a further condition below: a text pane may take Tab only
    // if it reports itself read-only.
    static const QList<R> controls{R::Button,   R::CheckBox,     R::RadioButton, R::Link,     R::PageTab,
                                   R::MenuItem, R::EditableText, R::SpinBox,     R::ComboBox, R::Slider,
                                   R::List,     R::Tree,         R::Table,       R::Document};
    QStringList problems;
    QWidget *at = &root;
    // The focus chain is a ring, so the walk normally ends when it comes back to the root. The
    // limit ends it if the root is never met again.
    for (int guard = 0; guard < 2000; ++guard) {
        // The chain runs through the whole window, so widgets outside the root are passed over. A
        // widget with a focus proxy is skipped because the focus goes to the proxy. The policy is
        // tested as a bit: `StrongFocus` contains `TabFocus` and counts, `ClickFocus` does not.
        const bool stop = (at == &root || root.isAncestorOf(at)) && at->isVisible() && at->isEnabled() &&
                          (at->focusPolicy() & Qt::TabFocus) && !at->focusProxy();
        if (stop) {
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(at);
            const QString what =
                QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(at->metaObject()->className()), at->objectName());
            // At most one of these three problems is reported per widget. The first branch also
            // catches a missing interface, shown as role -1, so the later branches can use `face`
            // without a null check.
            if (!face || !controls.contains(face->role())) {
                problems << what + QStringLiteral(": takes Tab but is no control (role %1)")
                                       .arg(face ? int(face->role()) : -1);
            } else if (face->text(QAccessible::Name).trimmed().isEmpty()) {
                problems << what + QStringLiteral(": takes Tab without a name");
            } else if (face->role() == R::Document && !face->state().readOnly) {
                problems << what + QStringLiteral(": a document that is not read-only");
            }
            // With the focus, only the control says it has it: a container whose focus proxy it is
            // says so too, and a screen reader finds the container first.
            at->setFocus(Qt::TabFocusReason);
            // Goes up from the control to the root, the root included. The loop does not run at
            // all if the control failed to get the focus, so the check of the containers depends
            // on the window being active.
            for (QWidget *above = at->parentWidget(); above && at->hasFocus(); above = above->parentWidget()) {
                QAccessibleInterface *outer = QAccessible::queryAccessibleInterface(above);
                if (outer && outer->state().focused) {
                    problems << what + QStringLiteral(": its container %1 \"%2\" says it has the focus")
                                           .arg(QString::fromLatin1(above->metaObject()->className()),
                                                above->objectName());
                }
                if (above == &root) {
                    break;
                }
            }
        }
        at = at->nextInFocusChain();
        if (at == &root) {
            break;
        }
    }
    return problems;
}

TEST_P(ScreenSmokeTest, EveryStopOfTheTabChainIsANamedControl) {
    const Fixture *fixture = this->fixture();
    ASSERT_NE(fixture, nullptr);
    QStringList problems;
    (void)renderFixture(*fixture, RenderSettings{}, [&](QWidget &root) {
        // A widget has the focus only while its window is the active one; without this the check
        // of the containers would be skipped silently.
        QApplication::setActiveWindow(root.window());
        problems = tabStopProblems(root);
    });
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ScreenSmokeTest, ::testing::ValuesIn(fixtureNames()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             // GoogleTest allows only letters, digits and underscores in the name
                             // of a parameterised test, so "device-sign-in-busy" runs as
                             // "device_sign_in_busy".
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// One rule for the whole application: Return, Enter and Space press the focused button of any
// screen once a press, held down or not (plain push buttons took Space alone outside dialogs).
TEST(ScreenKeysTest, ReturnEnterAndSpacePressAFocusedButtonOfEveryScreenOnceAPress) {
    // The rule is installed on the application, not on a screen, so it has to be in place before
    // the first key is sent.
    installButtonKeys(*qApp);
    struct Case {
        const char *fixture;
        const char *button;
    };
    const Case cases[] = {
        {"welcome", object_names::kWelcomeContinue},
        {"vpn-profile", object_names::kVpnProfileAllowButton},
        {"settings-tab", object_names::kSettingsSignOut},
        {"dashboard-blocked", object_names::kHomeKillSwitchDisconnect},
        {"main-screen-keep-in-tray", object_names::kKeepInTrayNotNow},
    };
    FixtureRegistry registry;
    registerFixtures(registry);
    const auto fixtureNamed = [&registry](const char *name) -> const Fixture * {
        for (const Fixture &f : registry.fixtures()) {
            if (f.name == QLatin1String(name)) {
                return &f;
            }
        }
        return nullptr;
    };
    for (const Case &c : cases) {
        for (const int key : {int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Space)}) {
            // 0 is a plain press and 2 a key held down long enough to repeat twice; both must
            // click once. With five screens and three keys this makes 30 renders, each with a
            // newly built screen, so one press cannot affect the next case.
            for (const int repeats : {0, 2}) {
                SCOPED_TRACE(std::string(c.fixture) + " " + c.button + " key " + std::to_string(key) + " repeats " +
                             std::to_string(repeats));
                const Fixture *fixture = fixtureNamed(c.fixture);
                ASSERT_NE(fixture, nullptr);
                // An ASSERT inside the lambda leaves only the lambda, and the code after the
                // render still runs. The -1 then makes the final check fail as well, so an aborted
                // case cannot pass.
                int clicks = -1;
                (void)renderFixture(*fixture, RenderSettings{}, [&](QWidget &root) {
                    auto *button = root.findChild<QAbstractButton *>(QString::fromLatin1(c.button));
                    ASSERT_NE(button, nullptr);
                    ASSERT_TRUE(button->isVisible());
                    QApplication::setActiveWindow(&root);
                    button->setFocus(Qt::TabFocusReason);
                    // Makes sure that the focus really arrived, so a wrong count below points to
                    // the handling of keys and not to a button that never had the focus.
                    ASSERT_EQ(QApplication::focusWidget(), button);
                    clicks = 0;
                    QObject::connect(button, &QAbstractButton::clicked, button, [&clicks] { ++clicks; });
                    testing::pressKeyOnce(button, key, repeats);
                });
                EXPECT_EQ(clicks, 1);
            }
        }
    }
}

// The result points into the registry passed in, which must therefore outlive it. It is null if
// the name is unknown.
const Fixture *fixtureCalled(const FixtureRegistry &registry, const char *name) {
    for (const Fixture &f : registry.fixtures()) {
        if (f.name == QLatin1String(name)) {
            return &f;
        }
    }
    return nullptr;
}

// The main window's fixtures hold the program's own three tabs, not stand-ins, with the asked one
// in front.
TEST(MainWindowFixturesTest, HoldTheRealTabsWithTheAskedOneShown) {
    struct Case {
        const char *fixture;
        const char *shown;
    };
    const Case cases[] = {
        {"main-screen", object_names::kDashboardTab},         {"main-screen-connected", object_names::kDashboardTab},
        {"main-screen-blocked", object_names::kDashboardTab}, {"main-screen-servers", object_names::kServersTab},
        {"main-screen-settings", object_names::kSettingsTab}, {"main-screen-both-banners", object_names::kDashboardTab},
    };
    FixtureRegistry registry;
    registerFixtures(registry);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        const Fixture *fixture = fixtureCalled(registry, c.fixture);
        ASSERT_NE(fixture, nullptr);
        (void)renderFixture(*fixture, RenderSettings{}, [&](QWidget &root) {
            auto *tabs = root.findChild<QStackedWidget *>(QString::fromLatin1(object_names::kMainTabs));
            ASSERT_NE(tabs, nullptr);
            // Checked before the pages are taken by index, since the order is part of the
            // expectation: dashboard, servers, settings.
            ASSERT_EQ(tabs->count(), 3);
            // The class is tested because an object name proves little here: a placeholder page
            // can be given the same name as the real tab.
            EXPECT_NE(qobject_cast<DashboardTab *>(tabs->widget(0)), nullptr);
            EXPECT_NE(qobject_cast<ServersTab *>(tabs->widget(1)), nullptr);
            EXPECT_NE(qobject_cast<SettingsTab *>(tabs->widget(2)), nullptr);
            EXPECT_EQ(tabs->currentWidget()->objectName(), QString::fromLatin1(c.shown));
        });
    }
}

// A settings fixture scrolled to a section shows that section's heading at the top of the view.
TEST(SettingsFixturesTest, ScrolledOnesShowTheirSectionsHeadingAtTheTop) {
    struct Case {
        const char *fixture;
        const char *heading;
    };
    const Case cases[] = {
        {"settings-tab-account", object_names::kSettingsAccountHeading},
        {"settings-tab-language", object_names::kSettingsLanguageHeading},
        {"settings-tab-about", object_names::kSettingsAboutHeading},
    };
    FixtureRegistry registry;
    registerFixtures(registry);
    for (const Case &c : cases) {
        // The smaller window leaves a different distance to scroll, so a position that is right at
        // one size can be wrong at the other.
        for (const QSize size : {kDefaultSize, kMinimumSize}) {
            SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(size.height()));
            const Fixture *fixture = fixtureCalled(registry, c.fixture);
            ASSERT_NE(fixture, nullptr);
            (void)renderFixture(*fixture, RenderSettings{.size = size}, [&](QWidget &root) {
                auto *scroll = root.findChild<QScrollArea *>(QString::fromLatin1(object_names::kSettingsScroll));
                auto *heading = root.findChild<QWidget *>(QString::fromLatin1(c.heading));
                ASSERT_NE(scroll, nullptr);
                ASSERT_NE(heading, nullptr);
                // The heading's top edge in the coordinates of the visible area: 0 is exactly at
                // the top, and a negative value means it was scrolled past.
                const int top = heading->mapTo(scroll->viewport(), QPoint(0, 0)).y();
                // A section near the end may be unable to reach the top. With a page of 1000 and a
                // view of 600 the bar stops at 400, so a heading at 700 ends up at 300. That is
                // accepted only because the bar is at its maximum.
                const bool atEnd = scroll->verticalScrollBar()->value() == scroll->verticalScrollBar()->maximum();
                // At the top, or above it as far as the page's end allows.
                EXPECT_TRUE(top == 0 || (atEnd && top > 0 && top < scroll->viewport()->height())) << top;
            });
        }
    }
}

// After a refusal with a guide the step glides to its button: the fixtures press in the shown
// window and frame the step after the glide, with the button whole in view.
TEST(VpnProfileFixturesTest, GuidesAreFramedWithTheButtonInView) {
    FixtureRegistry registry;
    registerFixtures(registry);
    for (const char *name : {"vpn-profile-service-stopped", "vpn-profile-not-in-group", "vpn-profile-log-out-and-in"}) {
        for (const QSize size : {kDefaultSize, kMinimumSize}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(size.height()));
            const Fixture *fixture = fixtureCalled(registry, name);
            ASSERT_NE(fixture, nullptr);
            (void)renderFixture(*fixture, RenderSettings{.size = size}, [&](QWidget &root) {
                auto *scroll = root.findChild<QScrollArea *>(QString::fromLatin1(object_names::kVpnProfileScroll));
                auto *button = root.findChild<QWidget *>(QString::fromLatin1(object_names::kVpnProfileAllowButton));
                ASSERT_NE(scroll, nullptr);
                ASSERT_NE(button, nullptr);
                // The button's rectangle in the coordinates of the view, which must hold all of
                // it. In a view 600 high, a button 48 high fits at y = 552 and fails at 553.
                const QRect shown(button->mapTo(scroll->viewport(), QPoint(0, 0)), button->size());
                EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
                    << shown.y() << "+" << shown.height() << " in " << scroll->viewport()->height() << " scrolled "
                    << scroll->verticalScrollBar()->value() << " of " << scroll->verticalScrollBar()->maximum();
            });
        }
    }
}

// Sets both names and returns the widget, so a control can be made and named within one
// expression. An empty string stands for a name that is lacking.
QWidget *named(QWidget *widget, const char *objectName, const char *accessibleName) {
    widget->setObjectName(QString::fromLatin1(objectName));
    widget->setAccessibleName(QString::fromLatin1(accessibleName));
    return widget;
}

struct Case {
    const char *name;
    // A function and not a widget, so each control is created inside the loop and handed straight
    // to the layout that takes ownership of it.
    std::function<QWidget *()> control;
    bool flagged;
};

TEST(UnnamedControlsTest, FindsVisibleControlsWithoutBothNames) {
    const std::vector<Case> cases{
        {"a named button", [] { return named(new QPushButton(QStringLiteral("OK")), "ok", "OK"); }, false},
        {"a button without an accessible name", [] { return named(new QPushButton(QStringLiteral("OK")), "ok", ""); },
         true},
        {"a button without an object name", [] { return named(new QPushButton(QStringLiteral("OK")), "", "OK"); },
         true},
        {"a hidden nameless button",
         [] {
             auto *b = new QPushButton(QStringLiteral("OK"));
             // A child hidden explicitly stays hidden when its parent is shown, so this button is
             // still invisible when the rule looks.
             b->hide();
             return b;
         },
         false},
        {"a nameless check box", [] { return new QCheckBox(QStringLiteral("Beta")); }, true},
        {"a nameless text field", [] { return new QLineEdit; }, true},
        {"a plain nameless label", [] { return new QLabel(QStringLiteral("Hello")); }, false},
        {"a nameless label with a link",
         [] { return new QLabel(QStringLiteral("See <a href=\"https://example.org\">terms</a>")); }, true},
        {"a named label with a link",
         [] { return named(new QLabel(QStringLiteral("<a href=\"x\">terms</a>")), "terms", "terms"); }, false},
        {"a named spin box (its inner line edit is its own)", [] { return named(new QSpinBox, "count", "Count"); },
         false},
        {"a nameless button inside a named one's container",
         [] {
             // Only the second button lacks its names, so exactly one finding is expected: a named
             // neighbour neither hides the problem nor gets reported itself.
             auto *box = new QWidget;
             auto *layout = new QVBoxLayout(box);
             layout->addWidget(named(new QPushButton(QStringLiteral("A")), "a", "A"));
             layout->addWidget(new QPushButton(QStringLiteral("B")));
             return box;
         },
         true},
        {"a scroll area's own scroll bars",
         [] {
             auto *area = new QScrollArea;
             auto *content = new QLabel(QStringLiteral("long"));
             // Far larger than the 300 by 300 root, so both scroll bars are really on screen. They
             // are Qt's own parts without names from the program, and must not be reported.
             content->setMinimumSize(2000, 2000);
             area->setWidget(content);
             area->resize(100, 100);
             return area;
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget root;
        auto *layout = new QVBoxLayout(&root);
        layout->addWidget(c.control());
        root.resize(300, 300);
        // The rule looks at visible controls, so without this the cases that expect a finding
        // would have none.
        root.show();
        const QStringList found = unnamedControls(root);
        // The count must be exact: a control reported twice, or an inner part reported along with
        // it, fails too.
        EXPECT_EQ(found.size(), c.flagged ? 1 : 0) << found.join(QLatin1Char('\n')).toStdString();
    }
}

TEST(FixtureRegistryTest, NamesAreUniqueFileNameWords) {
    FixtureRegistry registry;
    const FixtureFactory factory = [](QSize) { return std::make_unique<QWidget>(); };
    registry.add(QStringLiteral("splash"), factory);
    registry.add(QStringLiteral("route-placeholder-2"), factory);
    // "splash" is well formed and refused only because it is already taken. The others break the
    // form: a capital, a space, a slash, a hyphen at either end, an empty name and a double
    // hyphen.
    for (const char *bad : {"splash", "Splash", "two words", "a/b", "-lead", "trail-", "", "dash--dash"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(registry.add(QString::fromLatin1(bad), factory), std::invalid_argument);
    }
    EXPECT_THROW(registry.add(QStringLiteral("no-factory"), FixtureFactory()), std::invalid_argument);
    // The refused calls must leave nothing behind, and the accepted fixtures keep the order in
    // which they were added.
    ASSERT_EQ(registry.fixtures().size(), 2u);
    EXPECT_EQ(registry.fixtures()[0].name, QStringLiteral("splash"));
    EXPECT_EQ(registry.fixtures()[1].name, QStringLiteral("route-placeholder-2"));
}

TEST(FixtureRegistryTest, RenderingSetsLookLanguageAndDirectionForTheBuild) {
    FixtureRegistry registry;
    // Starts as the opposite of what is expected, so the test cannot pass if the factory never
    // runs.
    Qt::LayoutDirection seenDirection = Qt::LeftToRight;
    QColor seenWindow;
    QSize seenSize;
    // Records what the application reports while the widget is being built. The settings must be
    // in force by then, since a screen may read colours, direction and texts in its constructor.
    registry.add(QStringLiteral("probe"), [&](QSize size) {
        seenDirection = QGuiApplication::layoutDirection();
        seenWindow = QGuiApplication::palette().color(QPalette::Window);
        seenSize = size;
        auto widget = std::make_unique<QWidget>();
        // With this the widget paints the palette's window colour, which the pixel check below
        // relies on.
        widget->setAutoFillBackground(true);
        return widget;
    });
    // Every setting differs from the default look: dark, the smallest size, and Arabic, from which
    // the right-to-left direction must follow.
    const QImage image =
        renderFixture(registry.fixtures().front(), RenderSettings{true, AppLocale(QStringLiteral("ar")), kMinimumSize});
    EXPECT_EQ(seenDirection, Qt::RightToLeft);
    EXPECT_EQ(seenWindow.rgba(), QColor(0xFF0D1117).rgba());
    EXPECT_EQ(seenSize, kMinimumSize);
    EXPECT_EQ(image.size(), kMinimumSize * image.devicePixelRatio());
    EXPECT_EQ(image.pixelColor(10, 10).rgba(), QColor(0xFF0D1117).rgba());
    // Afterwards the application is left to right again.
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
}

} // namespace
} // namespace velmor::screenshots
