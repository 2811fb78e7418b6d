// What a keyboard and a screen reader get from the kit on every screen: the application's rule
// that Return, Enter and Space press a focused button once a press, and the states the kit's
// accessible nodes announce (checked options, controls that refuse while they keep focus).

#include "kit_widget_test.h"

#include "testing/key_presses.h"
#include "ui/common/button_keys.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"

#include <QAccessible>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velmor {
namespace {

using testing::flush;

// A page that counts the activation keys its controls passed on to it.
class Page final : public QWidget {
public:
    // The layout is there for the tests to add controls to. Adding one makes the page its parent,
    // so deleting the page deletes the control too.
    explicit Page(QWidget *parent = nullptr) : QWidget(parent) { new QVBoxLayout(this); }
    int passedOn = 0;
    // The presses that reached the page in order, activation keys or not; passedOn counts the
    // activation keys alone.
    QList<int> keys;

protected:
    void keyPressEvent(QKeyEvent *event) override {
        keys << event->key();
        if (kit::isActivationKey(event->key())) {
            ++passedOn;
        }
        QWidget::keyPressEvent(event);
    }
};

// Like the kit's controls while they refuse (busy, disconnecting): the key is taken, nothing runs.
class RefusingButton final : public QAbstractButton {
public:
    using QAbstractButton::QAbstractButton;

protected:
    // QAbstractButton leaves paintEvent pure virtual, so the class needs one to be created; the
    // tests never look at its pixels.
    void paintEvent(QPaintEvent *) override {}
    void keyPressEvent(QKeyEvent *event) override {
        // The base handler would press the button on Space, so it gets just the keys that
        // activateByKey turns down.
        if (!kit::activateByKey(*this, event, false)) {
            QAbstractButton::keyPressEvent(event);
        }
    }
};

class ButtonKeysTest : public testing::KitWidgetTest {
public:
    // Installed on the application rather than on a control, so the plain Qt buttons in these
    // tests come under the rule unchanged.
    ButtonKeysTest() { installButtonKeys(*qApp); }

    static void pressOnce(QWidget *target, int key, int repeats) {
        testing::pressKeyOnce(target, key, repeats);
        flush();
    }
};

TEST_F(ButtonKeysTest, ReturnEnterAndSpacePressAFocusedButtonOnceAPress) {
    // The counts are per whole press, held down or not: auto-repeats must add no click and pass
    // nothing more to the page.
    struct Kind {
        const char *name;
        std::function<QAbstractButton *(Page &)> make;
        int enterClicks; // Return and Enter
        int spaceClicks;
        int enterPassedOn; // Return and Enter presses the page behind sees
    };
    const auto onPage = [](Page &page, QAbstractButton *button) {
        page.layout()->addWidget(button);
        return button;
    };
    // The numbers are clicks by Return or Enter, clicks by Space, and Return or Enter presses
    // passed on. The refusing control has zeros throughout because it swallows the key: a busy
    // button must not let Enter set off something behind it. The check box clicks on Space alone
    // and leaves Enter to the page.
    const std::vector<Kind> kinds{
        {"a push button on a page", [&](Page &p) { return onPage(p, new QPushButton(QStringLiteral("Go"))); }, 1, 1, 0},
        {"a tool button", [&](Page &p) { return onPage(p, new QToolButton); }, 1, 1, 0},
        {"a kit control that refuses while busy", [&](Page &p) { return onPage(p, new RefusingButton); }, 0, 0, 0},
        {"a check box: Enter belongs to the dialog around it",
         [&](Page &p) { return onPage(p, new QCheckBox(QStringLiteral("Remember"))); }, 0, 1, 1},
    };
    struct Press {
        const char *name;
        int key;
        int repeats;
    };
    const Press presses[] = {
        {"Return", Qt::Key_Return, 0},      {"Return held down", Qt::Key_Return, 2},
        {"keypad Enter", Qt::Key_Enter, 0}, {"Enter held down", Qt::Key_Enter, 3},
        {"Space", Qt::Key_Space, 0},        {"Space held down", Qt::Key_Space, 2},
    };
    for (const Kind &kind : kinds) {
        for (const Press &press : presses) {
            SCOPED_TRACE(std::string(kind.name) + ", " + press.name);
            // A new page for each of the 24 pairs of kind and press, so that the counters start at
            // zero and no focus is carried over.
            auto *page = new Page;
            QAbstractButton *button = kind.make(*page);
            show(page);
            button->setFocus();
            flush();
            // The rule is about the focused button. Without this stop, the zeros expected of the
            // refusing control could come from missing focus instead of from its refusal.
            ASSERT_EQ(QApplication::focusWidget(), button);
            int clicks = 0;
            QObject::connect(button, &QAbstractButton::clicked, [&clicks] { ++clicks; });
            pressOnce(button, press.key, press.repeats);
            const bool space = press.key == Qt::Key_Space;
            EXPECT_EQ(clicks, space ? kind.spaceClicks : kind.enterClicks);
            EXPECT_EQ(page->passedOn, space ? 0 : kind.enterPassedOn)
                << "a key the button used reaches nothing behind it";
            // Deleted while clicks is still in scope, so the connected lambda, which holds a
            // reference to it, goes first.
            delete page;
        }
    }
}

TEST_F(ButtonKeysTest, OtherKeysAndCombinationsPassByAndAButtonWithoutFocusIsNotPressed) {
    auto *page = show(new Page);
    auto *button = new QPushButton(QStringLiteral("Go"));
    page->layout()->addWidget(button);
    // The page is already on screen, and Qt does not at once show a child added to a visible
    // widget. A hidden button could not take the focus in the next line.
    button->show();
    button->setFocus();
    flush();
    int clicks = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&clicks] { ++clicks; });
    // A push button ignores a key it has no use for, and Qt then offers the event to the parent;
    // that is how these presses reach the page's list.
    for (const auto &[key, modifiers] : std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>>{
             {Qt::Key_A, Qt::NoModifier}, {Qt::Key_Return, Qt::ControlModifier}, {Qt::Key_Return, Qt::AltModifier}}) {
        QTest::keyClick(button, key, modifiers);
    }
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(page->keys.count(Qt::Key_A), 1);
    EXPECT_EQ(page->keys.count(Qt::Key_Return), 2) << "Ctrl and Alt with Return are the page's";
    // Enter that reaches the page while nothing on it has focus presses nothing.
    page->setFocus();
    flush();
    QTest::keyClick(page, Qt::Key_Return);
    EXPECT_EQ(clicks, 0);
}

// --- Accessible states ------------------------------------------------------------------------

// Qt tells the platform's bridge of state changes only while one listens (none offscreen): the
// states are read as the bridge reads them, on each query.
class AccessibleStatesTest : public testing::KitWidgetTest {
public:
    // Qt keeps the interface in its own cache and owns it, so callers must not delete it.
    static QAccessibleInterface *node(QWidget *widget) { return QAccessible::queryAccessibleInterface(widget); }
};

TEST_F(AccessibleStatesTest, AnOptionIsAnnouncedCheckedByItsChoiceAndAPressFlipsNothing) {
    auto *option = show(new QPushButton(QStringLiteral("Deutsch")));
    option->setAccessibleName(QStringLiteral("Deutsch"));
    int presses = 0;
    QObject::connect(option, &QAbstractButton::clicked, [&presses] { ++presses; });
    makeAccessibleLeaf(*option, QAccessible::RadioButton);
    setAccessibleChecked(*option, false);
    EXPECT_EQ(node(option)->role(), QAccessible::RadioButton);
    EXPECT_TRUE(node(option)->state().checkable);
    EXPECT_FALSE(node(option)->state().checked);

    // Runs the first action the node offers, as a screen reader would, instead of clicking the
    // widget. value(0) does not read out of range if the list is empty.
    node(option)->actionInterface()->doAction(node(option)->actionInterface()->actionNames().value(0));
    EXPECT_EQ(presses, 1);
    EXPECT_FALSE(node(option)->state().checked) << "not before the choice is stored";
    setAccessibleChecked(*option, true);
    EXPECT_TRUE(node(option)->state().checked);
    // The checked state lives in the accessible node alone. A checkable QPushButton would flip
    // itself on the press, before the choice is stored.
    EXPECT_FALSE(option->isCheckable());
}

TEST_F(AccessibleStatesTest, AControlThatRefusesKeepsFocusAndIsAnnouncedDisabled) {
    auto *button = show(new QPushButton(QStringLiteral("Connect")));
    button->setAccessibleName(QStringLiteral("Connect"));
    makeAccessibleLeaf(*button);
    int presses = 0;
    QObject::connect(button, &QAbstractButton::clicked, [&presses] { ++presses; });
    // Not the same as setEnabled(false): Qt takes the focus away from a disabled widget, and the
    // button has to keep it here.
    setAccessibleInactive(*button, true);
    button->setFocus();
    flush();
    EXPECT_TRUE(button->hasFocus());
    EXPECT_TRUE(node(button)->state().disabled);
    EXPECT_FALSE(node(button)->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // Dropping the action from the list is not enough, since a caller can still ask for it by
    // name; that request must run nothing either.
    node(button)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(presses, 0);
    setAccessibleInactive(*button, false);
    EXPECT_FALSE(node(button)->state().disabled);
    // The same request now goes through, which shows that the refusal came from the inactive mark
    // and not from the node or the action's name.
    node(button)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(presses, 1);
}

} // namespace
} // namespace velmor
