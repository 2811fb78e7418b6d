#include "ui/dashboard/confirm_dialogs.h"
#include "ui/dashboard/connection_dialogs.h"
#include "ui/dashboard/dialog_button.h"

#include "l10n/app_localizations.h"
#include "l10n/app_localizations_support.h"
#include "navigation/overlay_host.h"
#include "runtime/completer.h"
#include "ui/common/blurred_backdrop.h"
#include "ui/common/rounded_button.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/object_names.h"

#include <QCheckBox>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <vector>

namespace velmor {
namespace {

using testing::flush;

// The cases below expect the second argument in the messages; the first never appears there.
VpnApp app(const char *package, const char *label) {
    return {QString::fromLatin1(package), QString::fromLatin1(label)};
}

// The cases show an order of precedence. A device policy comes before all else, then a known
// always-on app, then the number of other apps: one is named as likely, several are joined with
// commas, none gives the unknown text. With Acme VPN always on and Other also installed, only Acme
// VPN is named. Lockdown chooses nothing and only adds its sentence at the end.
TEST(VpnConflictTextsTest, MessageByWhatIsKnown) {
    // Has to stand before the texts are fetched, since the expected values are taken from them.
    LocalizationScope english{nullptr};
    const AppLocalizations &t = *AppLocalizations::of();
    const auto conflict = [](std::optional<VpnApp> alwaysOn, QList<VpnApp> others, bool lockdown = false) {
        VpnConflict c;
        c.alwaysOnApp = std::move(alwaysOn);
        c.otherVpnApps = std::move(others);
        c.lockdown = lockdown;
        return c;
    };
    // Carries an always-on app as well, to show that the policy's reason wins: the expected text
    // does not name Acme VPN, and no retry is offered.
    VpnConflict admin = conflict(app("a", "Acme VPN"), {});
    admin.reason = VpnConflictReason::adminBlocked;
    struct Case {
        const char *name;
        VpnConflict conflict;
        VpnConflictTexts texts;
    };
    const std::vector<Case> cases = {
        {"a device policy: OK only", admin, {t.vpnConflictAdminTitle(), t.vpnConflictAdminBody(), false}},
        {"the always-on app is known",
         conflict(app("a", "Acme VPN"), {app("b", "Other")}),
         {t.vpnConflictTitle(), t.vpnConflictBodyKnown(QStringLiteral("Acme VPN")), true}},
        {"exactly one other app: the likely one",
         conflict(std::nullopt, {app("b", "Bolt VPN")}),
         {t.vpnConflictTitle(), t.vpnConflictBodyLikely(QStringLiteral("Bolt VPN")), true}},
        {"two other apps: one of them, joined",
         conflict(std::nullopt, {app("b", "Bolt VPN"), app("c", "Cove")}),
         {t.vpnConflictTitle(), t.vpnConflictBodyOneOf(QStringLiteral("Bolt VPN, Cove")), true}},
        {"nothing known", conflict(std::nullopt, {}), {t.vpnConflictTitle(), t.vpnConflictBodyUnknown(), true}},
        {"lockdown: the sentence after an empty line",
         conflict(std::nullopt, {}, true),
         {t.vpnConflictTitle(), t.vpnConflictBodyUnknown() + QStringLiteral("\n\n") + t.vpnConflictLockdown(), true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VpnConflictTexts texts = vpnConflictTexts(c.conflict);
        EXPECT_EQ(texts.title, c.texts.title);
        EXPECT_EQ(texts.message, c.texts.message);
        EXPECT_EQ(texts.retry, c.texts.retry);
    }
}

class DashboardDialogsTest : public testing::KitWidgetTest {
public:
    // The host is set up on the window before any test opens a dialog, because the show functions
    // are handed only the window.
    DashboardDialogsTest() {
        host = new OverlayHost(&window);
        showWindow();
    }
    // The one of that name that shows (a closed dialog may still wait for its deletion).
    template<typename W = QWidget>
    W *shown(const char *name) const {
        // Searches at every depth. isVisible() is also false for a widget whose parent is hidden,
        // so a button inside a closed dialog is not found either. Null is a normal answer, and
        // tests use it to check that a dialog has gone.
        for (W *widget : window.findChildren<W *>(QString::fromLatin1(name))) {
            if (widget->isVisible()) {
                return widget;
            }
        }
        return nullptr;
    }
    // The assertion leaves only this function. With a null button the failure is recorded and the
    // calling test goes on.
    static void press(QAbstractButton *button) {
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        flush();
    }
    // Goes to whatever holds the focus, as a real key would, so it closes a dialog only if the
    // dialog has taken the focus. Something must be focused when it is called.
    void escape() {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        flush();
    }

    LocalizationScope english{nullptr};
    OverlayHost *host;
    QStringList ran;
};

// Each case runs the real factory's actions inside a dialog whose actions also record whether the
// overlay was still open. "retry:closed" thus means that the action ran once and that the dialog
// had gone by then; an empty list means that nothing ran.
TEST_F(DashboardDialogsTest, MessageDialogsCloseFirstThenAct) {
    struct Case {
        const char *name;
        std::function<MessageDialog *(QStringList &)> make;
        const char *dialog;
        const char *button; // null: closed beside it
        QStringList ran;
    };
    const auto conflict = [](QStringList &ran) {
        VpnConflict c;
        c.otherVpnApps = {app("b", "Bolt <b>VPN</b>")};
        return makeVpnConflictDialog(c, [&ran] { ran << QStringLiteral("retry"); });
    };
    // The same factory as above; only the reason differs, which turns the retry button into a
    // plain OK.
    const auto admin = [](QStringList &ran) {
        VpnConflict c;
        c.reason = VpnConflictReason::adminBlocked;
        return makeVpnConflictDialog(c, [&ran] { ran << QStringLiteral("retry"); });
    };
    // The text begins with @, which stands for a localised message and not for words to show as
    // they are.
    const auto limit = [](QStringList &ran) {
        return makeDeviceLimitDialog(
            QStringLiteral("@vpnErrorDeviceLimitExceeded"), [&ran] { ran << QStringLiteral("manage"); },
            [&ran] { ran << QStringLiteral("retry"); });
    };
    const auto declined = [](QStringList &ran) {
        return makePermissionDeclinedDialog([&ran] { ran << QStringLiteral("retry"); });
    };
    const std::vector<Case> cases = {
        {"permission declined: Try Again retries",
         declined,
         object_names::kPermissionDeclinedDialog,
         object_names::kPermissionDeclinedTryAgain,
         {"retry:closed"}},
        {"permission declined closed beside it: nothing",
         declined,
         object_names::kPermissionDeclinedDialog,
         nullptr,
         {}},
        {"conflict: Try again retries",
         conflict,
         object_names::kVpnConflictDialog,
         object_names::kVpnConflictTryAgain,
         {"retry:closed"}},
        {"conflict closed beside it: no retry", conflict, object_names::kVpnConflictDialog, nullptr, {}},
        {"a device policy: OK only closes", admin, object_names::kVpnConflictDialog, object_names::kVpnConflictOk, {}},
        {"device limit: Remove device manages",
         limit,
         object_names::kDeviceLimitDialog,
         object_names::kDeviceLimitManage,
         {"manage:closed"}},
        {"device limit: Try Again connects again",
         limit,
         object_names::kDeviceLimitDialog,
         object_names::kDeviceLimitTryAgain,
         {"retry:closed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        MessageDialog *dialog = c.make(ran);
        // Each action notes whether the dialog was already gone when it ran.
        QList<MessageDialogAction> actions = dialog->actions();
        // The list of actions is a copy, so it outlives the dialog it came from.
        delete dialog;
        QStringList log;
        for (MessageDialogAction &action : actions) {
            // An action without a function is left empty, so a button that only closes adds
            // nothing to the log.
            if (action.action) {
                // The original action is held by value, since the list entry it came from is being
                // overwritten. What it added is the part of ran beyond the earlier length: with
                // one word before and two after, only the second is logged, followed by the state
                // of the overlay.
                action.action = [this, inner = action.action, &log] {
                    const QStringList before = ran;
                    inner();
                    log << ran.mid(before.size()).join(QString()) +
                               (host->shown(OverlayKind::dialog) ? QStringLiteral(":open") : QStringLiteral(":closed"));
                };
            }
        }
        // Made a second time only for its title and message, and never shown. The dialog under
        // test joins these with the wrapped actions.
        const MessageDialog *probe = c.make(ran);
        auto *real = new MessageDialog(c.dialog, probe->title(), probe->message(), actions);
        delete probe;
        testing::Started done(showMessageDialog(&window, real));
        flush();
        ASSERT_NE(shown(c.dialog), nullptr);
        if (c.button) {
            press(shown<QAbstractButton>(c.button));
        } else {
            escape();
        }
        // The task has to end on both ways out, by a button and by Escape, or a caller waiting for
        // the dialog would hang.
        EXPECT_TRUE(done.done());
        EXPECT_EQ(shown(c.dialog), nullptr);
        EXPECT_EQ(log, c.ran);
    }
    // No button opens the system's settings: they have no place on this platform.
    testing::Started opened(showMessageDialog(&window, declined(ran)));
    flush();
    EXPECT_EQ(shown<MessageDialog>(object_names::kPermissionDeclinedDialog)->buttons().size(), 1);
    escape();
}

TEST_F(DashboardDialogsTest, AMessageDialogStandsOverABlurredCopyOfTheWindow) {
    // A hard edge in the window: black up to x = 100, the light page after it.
    auto *edge = new QWidget(&window);
    // A plain child widget does not paint its palette's window colour unless this is set, and
    // there would be no black side to blur.
    edge->setAutoFillBackground(true);
    QPalette black = edge->palette();
    black.setColor(QPalette::Window, Qt::black);
    edge->setPalette(black);
    edge->setGeometry(0, 0, 100, window.height());
    edge->show();
    // The edge has to be in place before the dialog opens, because the backdrop is a copy of the
    // window.
    flush();
    auto *dialog = makePermissionDeclinedDialog([] {});
    (void)host->open(dialog);
    flush();
    ASSERT_TRUE(dialog->isVisible());
    BlurredBackdrop *backdrop = dialog->backdrop();
    ASSERT_NE(backdrop, nullptr);
    EXPECT_EQ(backdrop->blur(), 6);
    QWidget *scrim = dialog->parentWidget();
    EXPECT_EQ(backdrop->parentWidget(), scrim);
    EXPECT_EQ(backdrop->geometry(), scrim->rect());
    // Qt paints siblings in the order of the child list, so the lower index lies underneath.
    EXPECT_LT(scrim->children().indexOf(backdrop), scrim->children().indexOf(dialog)) << "under the dialog";
    EXPECT_TRUE(backdrop->testAttribute(Qt::WA_TransparentForMouseEvents)) << "a press beside still closes";
    // The edge is soft in the copy, and the sides keep their colours away from it.
    const QImage &image = backdrop->image();
    // With equal sizes a position in the window is the same position in the image, which the
    // samples below rely on.
    ASSERT_EQ(image.size(), window.size());
    const int y = window.height() / 2;
    // Lightness runs from 0 to 255. At x = 20 the sample is 80 pixels inside the black and stays
    // dark, and at 400 it is 300 pixels into the page and stays light. At 101, just past the edge,
    // a sharp copy would already be as light as the page, so a value between 40 and 220 shows the
    // blur.
    EXPECT_LT(image.pixelColor(20, y).lightness(), 40);
    const int atEdge = image.pixelColor(101, y).lightness();
    EXPECT_GT(atEdge, 40);
    EXPECT_LT(atEdge, 220);
    EXPECT_GT(image.pixelColor(400, y).lightness(), 220);
    host->close(dialog);
    flush();
}

// The name of another app is not under this program's control. Shown as rich text, the tags in it
// would vanish and turn the word bold; here they have to appear letter by letter.
TEST_F(DashboardDialogsTest, DialogTextsFromOutsideArePlainText) {
    VpnConflict c;
    c.otherVpnApps = {app("b", "Bolt <b>VPN</b>")};
    testing::Started conflictShown(showMessageDialog(&window, makeVpnConflictDialog(c, [] {})));
    flush();
    auto *message = shown<QLabel>(object_names::kMessageDialogMessage);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_TRUE(message->text().contains(QStringLiteral("Bolt <b>VPN</b>")));
    // Closes the first dialog before the second part, which builds its dialogs without showing
    // them.
    escape();

    struct Case {
        QString given;
        QString shown;
    };
    // A text that is already readable passes through unchanged, while one that begins with @ is
    // replaced by the localised message of that name.
    const Case cases[] = {
        {QStringLiteral("Your plan allows 5 devices."), QStringLiteral("Your plan allows 5 devices.")},
        {QStringLiteral("@vpnErrorDeviceLimitExceeded"), AppLocalizations::of()->vpnErrorDeviceLimitExceeded()},
    };
    for (const Case &k : cases) {
        MessageDialog *dialog = makeDeviceLimitDialog(
            k.given, [] {}, [] {});
        EXPECT_EQ(dialog->message(), k.shown);
        EXPECT_EQ(dialog->title(), QStringLiteral("Active Sessions"));
        delete dialog;
    }
}

// Stacked full-width buttons read as two: in both looks something other than their fill runs
// between them, and they reach the dialog's edges with no rim of the dialog around them.
TEST_F(DashboardDialogsTest, TwoActionsOfAMessageDialogReadAsTwoButtonsEdgeToEdge) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Applied before the dialog is built, so its colours come from this theme from the start.
        design::applyTheme(dark);
        auto *dialog = new MessageDialog(object_names::kDeviceLimitDialog, QStringLiteral("Active Sessions"),
                                         QStringLiteral("Device limit reached."),
                                         {{QStringLiteral("Remove device"), object_names::kDeviceLimitManage, {}},
                                          {QStringLiteral("Try Again"), object_names::kDeviceLimitTryAgain, {}}});
        // Placed straight into the window's layout and not opened through the host, so no scrim or
        // backdrop plays a part in the measurements.
        layout->addWidget(dialog, 0, Qt::AlignCenter);
        // Pinned to its own preferred size, so the edges measured below do not depend on the size
        // of the window.
        dialog->setFixedSize(dialog->sizeHint());
        flush();
        const QList<VelmorRoundedButton *> buttons = dialog->buttons();
        ASSERT_EQ(buttons.size(), 2);
        // Button positions are relative to their parents, so both are mapped into the dialog
        // before they are compared with its edges.
        const QRect first(buttons[0]->mapTo(dialog, QPoint(0, 0)), buttons[0]->size());
        const QRect second(buttons[1]->mapTo(dialog, QPoint(0, 0)), buttons[1]->size());
        for (const QRect &box : {first, second}) {
            EXPECT_EQ(box.left(), 0);
            // QRect counts the last pixel as inside: a box 300 wide that starts at 0 has its right
            // side at 299. The same holds for the bottom below.
            EXPECT_EQ(box.right(), dialog->width() - 1);
        }
        EXPECT_EQ(second.bottom(), dialog->height() - 1);

        // Down the middle, from the first button's fill to the second's.
        const QImage image = dialog->grab().toImage();
        const int x = first.center().x() / 4; // beside the labels
        const QColor fill = image.pixelColor(x, first.center().y());
        // Makes sure that the sampled point really is bare fill. If it hit a letter or a border,
        // the count below would mean nothing.
        EXPECT_EQ(fill.rgb(), kit::colors().primaryButton.rgb());
        int parting = 0;
        // Goes from the middle of one button to the middle of the other and counts the pixels that
        // differ from the fill, so the outer borders stay out of it. Two buttons that touch with
        // nothing between them would give 0.
        for (int y = first.center().y(); y <= second.center().y(); ++y) {
            if (image.pixelColor(x, y).rgb() != fill.rgb()) {
                ++parting;
            }
        }
        EXPECT_GE(parting, 2 * design::Stroke::emphasis) << "the buttons run into one block";
        delete dialog;
    }
    // The theme is shared, so the light one is put back for the tests that follow.
    design::applyTheme(false);
}

// Cancel and the close button both answer false, while Escape gives no answer at all, so a caller
// can tell a refusal from a dismissal.
TEST_F(DashboardDialogsTest, ConfirmDialogAnswers) {
    struct Case {
        const char *name;
        // The functions capture nothing and get the fixture as an argument, so the table can be
        // built before any dialog exists.
        std::function<void(DashboardDialogsTest &)> act;
        std::optional<bool> result;
    };
    const std::vector<Case> cases = {
        {"confirmed",
         [](DashboardDialogsTest &t) { press(t.shown<QAbstractButton>(object_names::kConfirmDialogConfirm)); }, true},
        {"cancelled",
         [](DashboardDialogsTest &t) { press(t.shown<QAbstractButton>(object_names::kConfirmDialogCancel)); }, false},
        {"closed", [](DashboardDialogsTest &t) { press(t.shown<QAbstractButton>(object_names::kConfirmDialogClose)); },
         false},
        {"dismissed with Escape", [](DashboardDialogsTest &t) { t.escape(); }, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testing::Started result(showDisconnectDialog(&window, QStringLiteral("Germany")));
        flush();
        auto *dialog = shown<ConfirmDialog>(object_names::kConfirmDialog);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->message(), QStringLiteral("Disconnect from Germany?"));
        // With the focus on Cancel, an Enter pressed without reading does not disconnect.
        EXPECT_EQ(QApplication::focusWidget(), dialog->cancelButton()) << "Cancel takes the focus";
        EXPECT_EQ(dialog->closeButton()->toolTip(), QStringLiteral("Cancel disconnect"));
        c.act(*this);
        ASSERT_TRUE(result.done());
        EXPECT_EQ(result.value(), c.result);
    }
    // Tab goes round inside the card.
    testing::Started kept(showDisconnectDialog(&window, QStringLiteral("Germany")));
    flush();
    auto *dialog = shown<ConfirmDialog>(object_names::kConfirmDialog);
    QSet<QWidget *> visited;
    // Six steps over three widgets make two full rounds. The focus must stay in the card at each
    // step, and the set must hold exactly three, so Tab neither escapes nor gets stuck on one of
    // them.
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        flush();
        ASSERT_TRUE(dialog->isAncestorOf(QApplication::focusWidget()));
        visited.insert(QApplication::focusWidget());
    }
    EXPECT_EQ(visited.size(), 3);
    escape();
}

// Stands in for opening a web page. It notes each address asked for and then waits until the test
// completes pending, which lets a test act while the page is still on its way.
struct Opener {
    QList<QUrl> asked;
    std::shared_ptr<runtime::Completer<bool>> pending;
    // The returned function refers to this object, so the Opener has to live as long as the dialog
    // may call it.
    PageOpener function() {
        return [this](QUrl uri) -> runtime::Task<bool> {
            asked << uri;
            pending = std::make_shared<runtime::Completer<bool>>();
            // The coroutine keeps its own share of the completer, so it stays alive through the
            // wait even if a second call replaces pending.
            const auto waiting = pending;
            co_return co_await waiting->future();
        };
    }
};

// The tick is passed on with Stay and Connect anyway, but never with Bypass. A dismissed dialog
// gives no answer, so its tick is lost.
TEST_F(DashboardDialogsTest, DoubleVpnAnswers) {
    struct Case {
        const char *name;
        bool canRemember;
        // May be true only together with canRemember, since without it the dialog has no box to
        // tick.
        bool tick;
        const char *button;
        std::optional<bool> pageOpens; // none: no page asked for
        std::optional<DoubleVpnChoice> choice;
        bool remember;
    };
    const std::vector<Case> cases = {
        {"stay", true, false, object_names::kDoubleVpnDialogStay, std::nullopt, DoubleVpnChoice::stay, false},
        {"ticked, then connect anyway", true, true, object_names::kDoubleVpnDialogConnectAnyway, std::nullopt,
         DoubleVpnChoice::connectAnyway, true},
        {"ticked, then stay", true, true, object_names::kDoubleVpnDialogStay, std::nullopt, DoubleVpnChoice::stay,
         true},
        {"ticked, then bypass with the page opening: never remembered", true, true,
         object_names::kDoubleVpnDialogBypass, true, DoubleVpnChoice::bypass, false},
        {"no Wi-Fi name: no box", false, false, object_names::kDoubleVpnDialogConnectAnyway, std::nullopt,
         DoubleVpnChoice::connectAnyway, false},
        {"dismissed", true, true, nullptr, std::nullopt, std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Opener opener;
        testing::Started answer(
            showDoubleVpnDialog(&window, c.canRemember, QStringLiteral("Home router"), opener.function()));
        flush();
        auto *dialog = shown<DoubleVpnDialog>(object_names::kDoubleVpnDialog);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(QApplication::focusWidget(), dialog->stayButton()) << "Stay takes the focus";
        EXPECT_EQ(dialog->rememberBox() != nullptr, c.canRemember);
        EXPECT_TRUE(dialog->message().contains(QStringLiteral("Home router")));
        if (c.tick) {
            dialog->rememberBox()->setChecked(true);
        }
        if (c.button) {
            press(shown<QAbstractButton>(c.button));
        } else {
            escape();
        }
        // Choosing Bypass first asks for the page and answers only after the opener reports back,
        // so the test has to complete the future before it reads the answer. For the other buttons
        // pending was never set.
        if (c.pageOpens) {
            ASSERT_EQ(opener.asked, QList<QUrl>{routerBypassPageUri()});
            opener.pending->complete(*c.pageOpens);
            flush();
        }
        ASSERT_TRUE(answer.done());
        const std::optional<DoubleVpnAnswer> got = answer.value();
        // Compared before either value is read, so that a missing answer fails here and is not
        // looked into below.
        ASSERT_EQ(got.has_value(), c.choice.has_value());
        if (got) {
            EXPECT_EQ(got->choice, *c.choice);
            EXPECT_EQ(got->remember, c.remember);
        }
    }
    EXPECT_EQ(routerBypassPageUri(), QUrl(QStringLiteral("http://velmor.router/#/bypass")));
}

// Follows the failing way through the dialog: Bypass asks for the page, the page does not open,
// and the same dialog changes its title, text and buttons to the help. The task goes on until OK
// is pressed.
TEST_F(DashboardDialogsTest, ARouterPageThatDoesNotOpenLeadsToTheHelp) {
    Opener opener;
    testing::Started answer(showDoubleVpnDialog(&window, true, std::nullopt, opener.function()));
    flush();
    auto *dialog = shown<DoubleVpnDialog>(object_names::kDoubleVpnDialog);
    ASSERT_NE(dialog, nullptr);
    // Without a place to name, the body is a text of its own and not the usual one with a gap.
    EXPECT_EQ(dialog->message(), AppLocalizations::of()->doubleVpnBodyNoLocation());
    dialog->rememberBox()->setChecked(true);
    press(dialog->bypassButton());
    press(dialog->bypassButton());
    EXPECT_EQ(opener.asked.size(), 1) << "a second press while the page opens does nothing";
    // Reports that the page did not open, which is what switches the dialog to its help.
    opener.pending->complete(false);
    flush();
    ASSERT_TRUE(dialog->helpShown());
    EXPECT_FALSE(answer.done());
    EXPECT_EQ(dialog->title(), AppLocalizations::of()->doubleVpnBypass());
    EXPECT_EQ(dialog->message(), AppLocalizations::of()->doubleVpnBypassHelp());
    EXPECT_FALSE(dialog->stayButton()->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), dialog->okButton()) << "OK takes the focus after the frame";
    QTest::keyClick(dialog->okButton(), Qt::Key_Return);
    flush();
    ASSERT_TRUE(answer.done());
    ASSERT_TRUE(answer.value().has_value());
    // The choice is still Bypass although the page failed, and the box ticked at the start is not
    // passed on, just as when the page opens.
    EXPECT_EQ(answer.value()->choice, DoubleVpnChoice::bypass);
    EXPECT_FALSE(answer.value()->remember);
}

TEST_F(DashboardDialogsTest, ADialogClosedWhileThePageOpensIgnoresTheOutcome) {
    Opener opener;
    testing::Started answer(showDoubleVpnDialog(&window, false, std::nullopt, opener.function()));
    flush();
    press(shown<QAbstractButton>(object_names::kDoubleVpnDialogBypass));
    escape();
    // The answer is settled by Escape before the page reports anything, so closing must not wait
    // for the opener.
    ASSERT_TRUE(answer.done());
    EXPECT_FALSE(answer.value().has_value());
    // The opener's coroutine was still waiting and now resumes with a success for a dialog that
    // has been closed. That late result must neither bring the dialog back nor fail on it.
    opener.pending->complete(true);
    flush();
    EXPECT_EQ(shown<DoubleVpnDialog>(object_names::kDoubleVpnDialog), nullptr);
}

} // namespace
} // namespace velmor
