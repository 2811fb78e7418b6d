// The settings rows (the toggle asks and shows what it is given, one node to assistive
// technology; the action row with its badge; the profile header's name lines) and the
// placeholders (the error text with Refresh, the stalled card's texts and Retry, the spinner).

#include "kit_widget_test.h"

#include "ui/common/busy_indicator.h"
#include "ui/common/focus_ring.h"
#include "ui/common/placeholders.h"
#include "ui/common/rounded_button.h"
#include "ui/common/settings_rows.h"
#include "ui/object_names.h"

#include <QAccessible>
#include <QLabel>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using testing::flush;

class RowsWidgetsTest : public testing::KitWidgetTest {};

TEST_F(RowsWidgetsTest, TheToggleAsksForTheOppositeAndShowsOnlyWhatItIsGiven) {
    // Records what the toggle asks for, in order. The callback does not call setValue(), so the
    // test alone decides whether a request is granted.
    QList<bool> asked;
    auto *toggle = show(new SettingsToggle(QStringLiteral("Kill switch"), QStringLiteral("Blocks traffic"), false,
                                           [&](bool value) { asked << value; }));
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(asked, QList<bool>{true});
    EXPECT_FALSE(toggle->value());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(toggle->toggleSwitch()->value());

    // The first request was not granted, so the value is still false and a press on the switch
    // asks for true again. A switch that kept a state of its own would ask for false here.
    QTest::mouseClick(toggle->toggleSwitch(), Qt::LeftButton);
    EXPECT_EQ(asked, (QList<bool>{true, true}));
    EXPECT_EQ(toggle->toggleSwitch()->focusPolicy(), Qt::NoFocus);

    // Plays the owner that grants the request. From here the opposite is false, and since the
    // three key presses below are not granted either, each of them asks for false and the value
    // stays true.
    toggle->setValue(true);
    EXPECT_TRUE(toggle->toggleSwitch()->value());
    toggle->setFocus();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Select, Qt::Key_Space}) {
        QTest::keyClick(toggle, key);
    }
    EXPECT_EQ(asked, (QList<bool>{true, true, false, false, false}));
    EXPECT_TRUE(toggle->value());
    // The key presses have put the window in keyboard mode, so the focused row shows its ring.
    EXPECT_TRUE(toggle->ringShown());

    // The interface belongs to Qt's accessibility cache, so the test does not delete it.
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(toggle);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::CheckBox);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Kill switch"));
    EXPECT_EQ(node->text(QAccessible::Description), QStringLiteral("Blocks traffic"));
    EXPECT_TRUE(node->state().checked);
    // The label, the description and the switch are folded into the row's own node. If the switch
    // were a child node, a screen reader would meet the same setting twice.
    EXPECT_EQ(node->childCount(), 0);
}

TEST_F(RowsWidgetsTest, AnActionRowComingSoonShowsItsBadgeAndStillActs) {
    int taps = 0;
    // The final true marks the row as coming soon. The tap action is still passed, because the
    // badge must not disable the row.
    auto *soon = show(new AccountActionRow(
        QStringLiteral("Split Tunnelling"), [&] { ++taps; }, design::Icon::filterList, QStringLiteral("Choose apps"),
        true));
    EXPECT_TRUE(soon->comingSoon());
    auto *badge = soon->findChild<QLabel *>(QString(), Qt::FindChildrenRecursively);
    bool found = false;
    for (QLabel *label : soon->findChildren<QLabel *>()) {
        found = found || label->text() == QStringLiteral("Coming Soon");
    }
    EXPECT_TRUE(found);
    Q_UNUSED(badge);
    // One press by pointer and one by key make the two taps expected below. Both go to the ink
    // well, which is the part of the row that takes focus and carries the accessible name.
    QTest::mouseClick(soon->inkWell(), Qt::LeftButton);
    soon->inkWell()->setFocus();
    QTest::keyClick(soon->inkWell(), Qt::Key_Return);
    EXPECT_EQ(taps, 2);
    EXPECT_EQ(soon->inkWell()->accessibleName(), QStringLiteral("Split Tunnelling"));

    auto *plain = new AccountActionRow(
        QStringLiteral("Language"), [] {}, design::Icon::language, QString());
    EXPECT_FALSE(plain->comingSoon());
    // This row was not put into a layout and has no parent, so the test has to delete it.
    delete plain;
}

TEST_F(RowsWidgetsTest, TheProfileHeaderNamesTheAccount) {
    struct Case {
        std::optional<QString> firstName;
        std::optional<QString> email;
        QString name;
        QString initial;
        QString secondLine;
    };
    // The name is trimmed and its first letter raised: " amira " gives "amira" and "A". A name of
    // blanks counts as missing, so the email moves up into the name's place and the second line
    // stays empty, which avoids showing the address twice. With neither, the name falls back to
    // "User".
    const std::vector<Case> cases{
        {QStringLiteral(" amira "), QStringLiteral("a@velmorvpn.example"), QStringLiteral("amira"), QStringLiteral("A"),
         QStringLiteral("a@velmorvpn.example")},
        {QStringLiteral("   "), QStringLiteral("b@velmorvpn.example"), QStringLiteral("b@velmorvpn.example"),
         QStringLiteral("B"), QString()},
        {std::nullopt, std::nullopt, QStringLiteral("User"), QStringLiteral("U"), QString()},
        {QStringLiteral("Jo"), std::nullopt, QStringLiteral("Jo"), QStringLiteral("J"), QString()},
    };
    // One header serves all cases, so each row also checks that setAccount() replaces what the row
    // before left behind. The second case, for example, has to clear the first one's email line.
    auto *header = show(new ProfileHeader(std::nullopt, std::nullopt));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        header->setAccount(c.firstName, c.email);
        EXPECT_EQ(header->shownName(), c.name);
        EXPECT_EQ(header->initial(), c.initial);
        EXPECT_EQ(header->shownEmail(), c.secondLine);
    }
}

TEST_F(RowsWidgetsTest, TheErrorTextShowsItsMessageAfterTheHeadingAndRefreshRuns) {
    struct Case {
        QString message;
        QString shown;
    };
    // Ordinary text passes through unchanged, while a token starting with "@" is replaced by its
    // text in the language in scope. The heading stands in front of both.
    const std::vector<Case> cases{
        {QStringLiteral("Something broke"), QStringLiteral("Error occurred:\nSomething broke")},
        {QStringLiteral("@apiNoConnection"), QStringLiteral("Error occurred:\nNo connection to the server")},
    };
    for (const Case &c : cases) {
        int refreshes = 0;
        // The widget is built on the stack and not shown: its texts are ready after construction,
        // and click() works on a hidden button as long as it is enabled.
        ErrorOccurredWidget widget(c.message, [&] { ++refreshes; });
        EXPECT_EQ(widget.shownText(), c.shown);
        EXPECT_EQ(widget.refreshButton()->shownLabel(), QStringLiteral("Refresh"));
        widget.refreshButton()->click();
        EXPECT_EQ(refreshes, 1);
    }
}

TEST_F(RowsWidgetsTest, TheStalledCardSaysWhyAndRetryReloads) {
    struct Case {
        const char *name;
        std::optional<QString> title;
        std::optional<QString> error;
        QString shownTitle;
        QString body;
    };
    // The title and the error fall back separately. An empty error is treated like a missing one
    // and gives the general advice, not a sentence that ends after its colon. In the last row the
    // token is localized inside the longer sentence.
    const std::vector<Case> cases{
        {"no error", std::nullopt, std::nullopt, QStringLiteral("Dashboard is taking longer than expected"),
         QStringLiteral("Click retry to reload your subscription and servers.")},
        {"an empty error", std::nullopt, QString(), QStringLiteral("Dashboard is taking longer than expected"),
         QStringLiteral("Click retry to reload your subscription and servers.")},
        {"a token", QStringLiteral("Still loading"), QStringLiteral("@apiNoConnection"),
         QStringLiteral("Still loading"),
         QStringLiteral("Server locations could not load: No connection to the server")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int retries = 0;
        LoadingStalledPlaceholder placeholder(c.title, c.error, nullptr, [&] { ++retries; });
        EXPECT_EQ(placeholder.titleText(), c.shownTitle);
        EXPECT_EQ(placeholder.bodyText(), c.body);
        EXPECT_EQ(placeholder.retryButton()->text(), QStringLiteral("Retry"));
        placeholder.retryButton()->click();
        EXPECT_EQ(retries, 1);
    }
    // Outside a session the default Retry has nothing to reload and does no harm.
    auto *alone = show(new LoadingStalledPlaceholder(std::nullopt, std::nullopt));
    alone->retryButton()->click();
    flush();
}

TEST_F(RowsWidgetsTest, TheLoadingSpinnerIsCentredAndNamed) {
    auto *loading = show(new DataLoadingWidget);
    // A fixed square: centring must not stretch the spinner to fill the widget.
    EXPECT_EQ(loading->indicator()->size(), QSize(design::ControlSize::spinner, design::ControlSize::spinner));
    // The indicator's geometry is in its parent's coordinates. QRect::center() rounds down from
    // the last pixel, so a 40-pixel spinner centred in 900 pixels spans 430 to 469 and gives 449,
    // not 450; hence the tolerance of 1.
    const QPoint centre = loading->indicator()->geometry().center();
    EXPECT_NEAR(centre.x(), loading->width() / 2, 1);
    EXPECT_NEAR(centre.y(), loading->height() / 2, 1);
    EXPECT_EQ(loading->indicator()->accessibleName(), QStringLiteral("VelmorVPN"));
}

} // namespace
} // namespace velmor
