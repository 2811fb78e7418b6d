// The active-sessions panel over the window with its real confirmations: a question asked from
// the panel stands above it and its answer reaches the panel; the panel takes no second request
// while one is asked; a device the backend lists without an id cannot be removed.

#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "services/vpn_service.h"
#include "ui/common/localization_root.h"
#include "ui/common/slide_over_modal.h"
#include "ui/common/tests/kit_widget_test.h"
#include "ui/common/text_block.h"
#include "ui/common/toast.h"
#include "ui/object_names.h"
#include "ui/settings/account_panels.h"
#include "ui/settings/device_list_block.h"

#include <QGlyphRun>
#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using runtime::Task;
using testing::flush;

// The backend's device calls as it answers them; removals are recorded.
class RecordingDevices final : public VpnService {
public:
    RecordingDevices() : VpnService(nullptr) {}
    // Three shapes of entry: one with a last-used date, one without, and one without an id.
    // Removals edit this array, so a later listing shows the change.
    QJsonArray devices{
        QJsonObject{
            {"device_uuid", "d-laptop"}, {"device_name", "Laptop"}, {"peer_count", 1}, {"last_used_on", "2026-12-01"}},
        QJsonObject{{"device_uuid", "d-phone"}, {"device_name", "Phone"}, {"peer_count", 2}},
        // An entry whose id the backend left out.
        QJsonObject{{"device_name", "Old tablet"}, {"peer_count", 0}},
    };
    QStringList calls;

    Task<QJsonObject> listDevices() override {
        co_return QJsonObject{{"devices", devices}, {"count", devices.size()}, {"limit", 10}};
    }
    Task<void> removeDevice(QString deviceId, std::optional<runtime::Duration>) override {
        // The call is noted before the search, so a request for an id that is not in the list is
        // recorded too.
        calls << QStringLiteral("remove:") + deviceId;
        for (qsizetype i = 0; i < devices.size(); ++i) {
            if (devices[i].toObject().value(QStringLiteral("device_uuid")).toString() == deviceId) {
                devices.removeAt(i);
                // Stops after the first match, since removeAt shifts the remaining entries and the
                // index would no longer point at the next one.
                break;
            }
        }
        co_return;
    }
    // Answers with the number of devices but leaves the array as it is; tests judge this call by
    // the record, not by a later listing.
    Task<qint64> removeAllDevices() override {
        calls << QStringLiteral("removeAll");
        co_return qint64(devices.size());
    }
};

// Every test starts with the panel already open, reached through a real button, so that closing it
// can be checked to return the focus there.
class ActiveSessionsTest : public testing::KitWidgetTest {
public:
    ActiveSessionsTest() {
        opener = show(new QPushButton(QStringLiteral("Active sessions")));
        opener->setObjectName(QStringLiteral("openSessions"));
        DeviceSources sources;
        sources.service = service;
        sources.identity = [] {
            runtime::Completer<DeviceIdentity> none;
            none.completeError(std::make_exception_ptr(std::runtime_error("no identity")));
            return none.future();
        };
        sources.adopted = [] { return true; };
        // Written to the same list as the service's calls, which makes the order between removing
        // the devices and ending the own session testable.
        sources.endOwnSession = [this] { service->calls << QStringLiteral("endOwnSession"); };
        // The button is also the connection's context object, so the connection ends with it. The
        // sources are captured by value because the local goes away with the constructor.
        QObject::connect(opener, &QPushButton::clicked, opener,
                         [this, sources] { closed = ActiveSessionsModal::show(opener, sources); });
        // Opening by keyboard needs the focus on the button first, and that is the place the focus
        // is later expected to return to.
        opener->setFocus();
        QTest::keyClick(opener, Qt::Key_Space);
        flush();
        EXPECT_TRUE(closed.has_value());
        // Null when the overlay did not open or is of another type; the tests check panel, or
        // block(), before they use it.
        panel = qobject_cast<SlideOverModal *>(overlays.shown(OverlayKind::slideOver));
    }

    // The panel's list refreshes for as long as it lives: it goes before time runs out.
    void TearDown() override {
        if (QWidget *shown = overlays.shown(OverlayKind::slideOver)) {
            overlays.close(shown);
        }
        flush();
        // Objects passed to deleteLater wait for an event loop that the test does not return to,
        // so their deletion is forced here, before the base class tears down.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        KitWidgetTest::TearDown();
    }

    // A null panel gives a null block, so a failed opening ends in a test's assertion and not in a
    // crash.
    DeviceListBlock *block() const { return panel ? panel->findChild<DeviceListBlock *>() : nullptr; }
    QWidget *dialog(const char *name) const { return window.findChild<QWidget *>(QString::fromLatin1(name)); }
    QPushButton *button(const char *name) const { return window.findChild<QPushButton *>(QString::fromLatin1(name)); }
    static void click(QWidget *target) {
        QTest::mouseClick(target, Qt::LeftButton);
        flush();
        // A closed overlay is gone before the next look-up by name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Shared between the fixture and the panel's sources, so a test can change the device list or
    // read the calls while the panel is open.
    std::shared_ptr<RecordingDevices> service = std::make_shared<RecordingDevices>();
    OverlayHost overlays{&window};
    QPushButton *opener = nullptr;
    SlideOverModal *panel = nullptr;
    // Set when the button is pressed, and completed once the panel has closed; until the press
    // there is no future, hence the optional.
    std::optional<runtime::Future<QVariant>> closed;
};

TEST_F(ActiveSessionsTest, AQuestionAskedFromThePanelStandsAboveItAndItsAnswerReachesIt) {
    const auto t = AppLocalizations::of();
    struct Case {
        const char *name;
        const char *trigger; // the control pressed in the panel
        const char *dialogName, *answerName;
        QStringList calls;
        bool panelStays;
    };
    const QString removeLaptop = QString::fromLatin1(object_names::kDeviceRemovePrefix) + QStringLiteral("d-laptop");
    // The cases hold bare char pointers into this array, so it must be a named local that outlives
    // them; a temporary would leave them dangling.
    const QByteArray removeLaptopName = removeLaptop.toLatin1();
    // The order of the cases counts: the cancelled removal leaves the laptop listed for the
    // confirmed one, and signing out everywhere comes last because it closes the panel the others
    // need.
    const Case cases[] = {
        {"remove, cancelled",
         removeLaptopName.constData(),
         object_names::kRemoveDeviceDialog,
         object_names::kRemoveDeviceCancel,
         {},
         true},
        {"remove, confirmed",
         removeLaptopName.constData(),
         object_names::kRemoveDeviceDialog,
         object_names::kRemoveDeviceConfirm,
         {"remove:d-laptop"},
         true},
        {"sign out all, confirmed",
         object_names::kDevicesSignOutAll,
         object_names::kSignOutAllDialog,
         object_names::kSignOutAllConfirm,
         {"removeAll", "endOwnSession"},
         false},
    };
    ASSERT_NE(panel, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service->calls.clear();
        // Looked up anew for each case, because a removal changes the list and an earlier pointer
        // might no longer be in it.
        QPushButton *trigger = button(c.trigger);
        ASSERT_NE(trigger, nullptr);
        trigger->setFocus();
        QTest::keyClick(trigger, Qt::Key_Space);
        flush();

        QWidget *question = dialog(c.dialogName);
        ASSERT_NE(question, nullptr);
        // Found by name and shown as the current dialog must be the same widget, so a question
        // that exists but waits in a queue is not enough.
        EXPECT_EQ(overlays.shown(OverlayKind::dialog), question);
        EXPECT_TRUE(question->isVisible());
        EXPECT_TRUE(panel->isVisible());
        // The focus has to be inside the question, otherwise a key press would still go to the
        // panel underneath.
        EXPECT_TRUE(question->isAncestorOf(QApplication::focusWidget()));
        EXPECT_FALSE(trigger->isEnabled()) << "the panel beneath takes no input";

        click(button(c.answerName));
        flush();
        // The whole list is compared, so the order is fixed too: "removeAll" has to come before
        // "endOwnSession". The cancelled case expects no call.
        EXPECT_EQ(service->calls, c.calls);
        EXPECT_EQ(dialog(c.dialogName), nullptr);
        if (!c.panelStays) {
            EXPECT_TRUE(closed->isDone());
            EXPECT_EQ(overlays.shown(OverlayKind::slideOver), nullptr);
            // With the panel gone, the focus must be back on the button that opened it.
            EXPECT_EQ(QApplication::focusWidget(), opener);
            continue;
        }
        EXPECT_EQ(overlays.shown(OverlayKind::slideOver), panel);
        EXPECT_FALSE(closed->isDone());
        // After an answer that keeps the panel, the focus returns into it, whichever control
        // receives it.
        EXPECT_TRUE(panel->isAncestorOf(QApplication::focusWidget()));
        if (!c.calls.isEmpty()) {
            auto *toast = qobject_cast<Toast *>(overlays.shown(OverlayKind::toast));
            ASSERT_NE(toast, nullptr);
            EXPECT_EQ(toast->message(), t->deviceRemoved());
            // Closed here so that the next case does not find this case's toast.
            overlays.close(toast);
            flush();
        }
    }
}

// Tries to raise further questions while one is open, by mouse on two controls and by a direct
// call, and expects one dialog and one request in the end.
TEST_F(ActiveSessionsTest, RepeatedPressesAskOnce) {
    ASSERT_NE(panel, nullptr);
    const QString phone = QString::fromLatin1(object_names::kDeviceRemovePrefix) + QStringLiteral("d-phone");
    QPushButton *remove = panel->findChild<QPushButton *>(phone);
    ASSERT_NE(remove, nullptr);
    click(remove);
    // The first press has opened the question, so this one and the next land on controls that no
    // longer take input.
    click(remove);
    click(block()->signOutAllButton());
    // Pressed again by the program, not only by a person.
    runtime::spawn(block()->removeDevice(QStringLiteral("d-phone"), QStringLiteral("Phone"), false),
                   QStringLiteral("second removal"));
    flush();
    // Nothing may wait in the queue either: a queued question would pop up as soon as the first
    // one was answered.
    EXPECT_EQ(overlays.queued(), 0u);
    // Two levels are the panel and the one question above it; the answer below brings this back to
    // one.
    EXPECT_EQ(overlays.modalDepth(), 2u);
    EXPECT_EQ(window.findChildren<QWidget *>(QString::fromLatin1(object_names::kRemoveDeviceDialog)).size(), 1);
    EXPECT_EQ(dialog(object_names::kSignOutAllDialog), nullptr);

    click(button(object_names::kRemoveDeviceConfirm));
    flush();
    EXPECT_EQ(service->calls, QStringList{QStringLiteral("remove:d-phone")});
    EXPECT_EQ(overlays.modalDepth(), 1u);
    EXPECT_EQ(overlays.queued(), 0u);
}

TEST_F(ActiveSessionsTest, ADeviceWithoutAnIdHasNoRemoveAction) {
    ASSERT_NE(block(), nullptr);
    const auto rows = panel->findChildren<QWidget *>(
        QRegularExpression(QStringLiteral("\\A") + QString::fromLatin1(object_names::kDeviceRowPrefix)));
    ASSERT_EQ(rows.size(), 3);
    int removable = 0;
    for (QWidget *row : rows) {
        const auto buttons = row->findChildren<QPushButton *>();
        // Rows are told apart by the end of their names; the tablet's row matches neither id and
        // so must have no button.
        const bool withId = row->objectName().endsWith(QStringLiteral("d-laptop")) ||
                            row->objectName().endsWith(QStringLiteral("d-phone"));
        EXPECT_EQ(buttons.size(), withId ? 1 : 0) << row->objectName().toStdString();
        removable += int(buttons.size());
    }
    EXPECT_EQ(removable, 2);
    // Looks for a button under the text shown for an unknown id, so that label cannot have been
    // used as if it were a real one.
    EXPECT_EQ(block()->removeButton(AppLocalizations::of()->deviceUnknownId()), nullptr);
}

TEST_F(ActiveSessionsTest, InArabicAnIdStaysLeftToRightAndALineKeepsOneDigitShape) {
    LocalizationRoot root;
    root.setOverride(AppLocale(QStringLiteral("ar")));
    // Sixteen characters, mostly digits. Digits have only a weak direction in bidirectional text,
    // so an id like this can be reordered within a right-to-left line.
    const QString id = QStringLiteral("2024011709351e0f");
    // Counted back from the test scheduler's clock, not the system's, so the entry is 40 days old
    // whenever the test runs.
    const QDate longAgo = QDateTime::fromMSecsSinceEpoch(scheduler.nowMs()).date().addDays(-40);
    service->devices = QJsonArray{QJsonObject{{"device_uuid", id},
                                              {"device_name", "   "},
                                              {"peer_count", 3},
                                              {"last_used_on", longAgo.toString(Qt::ISODate)}}};
    ASSERT_TRUE(block());
    // The panel loaded its list when it opened, before the entry was replaced, so it has to load
    // again. The blank name makes the title fall back on the id, as the search below relies on.
    runtime::spawn(block()->loadDevices(), QStringLiteral("test load"));
    flush();
    ASSERT_EQ(block()->layoutDirection(), Qt::RightToLeft);
    auto *card = block()->findChild<QWidget *>(QString::fromLatin1(object_names::kDeviceRowPrefix) + id);
    ASSERT_TRUE(card);
    const QList<TextBlock *> texts = card->findChildren<TextBlock *>();
    // The first block is the title and the second the details line; the checks below index them in
    // that order.
    ASSERT_EQ(texts.size(), 2);

    // The id is cut at its own end: its beginning is kept and the ellipsis follows it, also when
    // laid out in the right-to-left line.
    const QString title = texts[0]->shownText();
    // Searches for the first four characters, "2024", since the rest of the id may have been cut
    // away.
    const qsizetype start = title.indexOf(id.left(4));
    const qsizetype ellipsis = title.indexOf(QChar(u'…'));
    ASSERT_GE(start, 0) << title.toStdString();
    ASSERT_GT(ellipsis, start) << title.toStdString();
    // Positions in the string say nothing about the order on screen, so the title is laid out
    // again in a right-to-left line and the glyphs' places are compared.
    QTextLayout layout(title, texts[0]->font());
    QTextOption option;
    option.setTextDirection(Qt::RightToLeft);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // Wide enough for the title to stay on one line without wrapping.
    line.setLineWidth(2000);
    layout.endLayout();
    const auto leftOf = [&line](qsizetype at) {
        const QList<QGlyphRun> runs = line.glyphRuns(int(at), 1);
        // A character without glyphs gives -1, left of any glyph within the line, so a missing
        // ellipsis fails the comparison.
        return runs.isEmpty() ? qreal(-1) : runs.first().boundingRect().left();
    };
    EXPECT_GT(leftOf(ellipsis), leftOf(start)) << "the ellipsis stands right of the id";

    // Every number of the details line in one digit shape.
    const QString details = texts[1]->text();
    // A set of bool holds at most two values: true for ASCII digits, false for others such as
    // Arabic-Indic ones. A size of 1 means one shape throughout; 2 means a mixture, and 0 that the
    // line has no digits, and both fail.
    QSet<bool> latin;
    for (const QChar unit : details) {
        if (unit.isDigit()) {
            latin.insert(unit.unicode() < 0x80);
        }
    }
    EXPECT_EQ(latin.size(), 1) << details.toStdString();
}

} // namespace
} // namespace velmor
