/*
 * Exercises SettingsCubit over a fake preference store: the loads it starts on construction, the
 * choices it writes back, and the tray and system language changes it follows. Work is queued on a
 * virtual scheduler, so tests start an operation, then flush or advance the clock, and look at the
 * state in between. The order of publishing and storing differs by setting: a locale is published
 * after its write succeeds, while a keep-in-tray choice is published first and gives way to the
 * stored value if the write fails. Faults come in two kinds, a store that throws and one that
 * answers it did not save.
 */
#include "blocs/settings/settings_cubit.h"

#include "config/app_environment.h"
#include "support/fake_stores.h"
#include "support/tray_fakes.h"
#include "testing/virtual_time.h"

#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <chrono>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using runtime::Completer;
using runtime::Future;
using runtime::Task;
using testing::FakePreferenceStore;
using testing::flush;
using testing::runToEnd;
using testing::Started;

// The literal operation strings expected further down, such as "set keep_in_tray=false", spell
// these keys out, so a renamed key must change in both places.
const QString kLocaleKey = QStringLiteral("preferred_locale_code");
const QString kKeepKey = QStringLiteral("keep_in_tray");
const QString kAnsweredKey = QStringLiteral("keep_in_tray_prompt_answered");

// Takes the future by value, so the coroutine frame holds its own copy and does not depend on the
// lambda that started it.
Task<bool> awaitTray(Future<bool> answer) {
    co_return co_await answer;
}

// The tray answer comes when the test completes it, so a slow platform can be staged.
class ProbedCubit : public SettingsCubit {
public:
    explicit ProbedCubit(Future<bool> tray) : SettingsCubit([tray] { return awaitTray(tray); }) {}
};

// Over a desktop whose tray comes and goes while the program runs.
class WatchedTrayCubit : public SettingsCubit {
public:
    // The probe gives the tray's present state and the watch reports later changes, so both have
    // to come from the same fake.
    explicit WatchedTrayCubit(const testing::FakeTrayPresence &tray) : SettingsCubit(tray.probe(), tray.watch()) {}
};

class SettingsCubitTest : public testing::VirtualTimeTest {
protected:
    SettingsCubitTest() {
        // A fresh session, so that its Settings takes this test's store.
        AppEnvironment::select(AppEnvironment::production());
        // Set before a test builds its cubit, because the version is among the values loaded on
        // construction.
        QCoreApplication::setApplicationVersion(QStringLiteral("3.1.4"));
    }
    // The application version is global to the process, so it is put back for the tests that
    // follow.
    ~SettingsCubitTest() override { QCoreApplication::setApplicationVersion(previousVersion_); }

    // A cubit whose loads have all finished, the tray reported as `trayAvailable`.
    std::unique_ptr<ProbedCubit> loadedCubit(bool trayAvailable = true) {
        // This completer is local and separate from the fixture's `tray`. It is answered and
        // flushed before returning, so no load is left waiting on it.
        Completer<bool> answer(scheduler);
        auto cubit = std::make_unique<ProbedCubit>(answer.future());
        answer.complete(trayAvailable);
        flush();
        return cubit;
    }

    FakePreferenceStore prefs;
    // Tests that need the tray answer to stay pending pass this one's future and complete it
    // themselves.
    Completer<bool> tray{scheduler};

private:
    // Member initialisers run before the constructor body, so this catches the version in force
    // before 3.1.4 is set.
    QString previousVersion_ = QCoreApplication::applicationVersion();
};

TEST_F(SettingsCubitTest, ConstructionLoadsEveryFieldWithoutOneOverwritingAnother) {
    prefs.values[kLocaleKey] = QStringLiteral("de");
    prefs.values[kKeepKey] = true;
    ProbedCubit cubit(tray.future());
    std::vector<SettingsState> published;
    auto subscription = cubit.listen([&](const SettingsState &s) { published.push_back(s); });
    flush();

    // The stored locale is already visible while the tray answer is still outstanding, so a slow
    // platform does not hold it back.
    EXPECT_EQ(cubit.state().localeCode, QStringLiteral("de"));
    EXPECT_FALSE(cubit.state().trayAvailable);
    // A change made while the tray answer is pending must survive the tray load's publish.
    runToEnd(cubit.setLocale(QStringLiteral("fr")));
    tray.complete(true);
    flush();

    // If the tray load published a copy of the state taken before it waited, the locale would fall
    // back from "fr" to "de" here.
    const SettingsState expected{QStringLiteral("3.1.4"), QStringLiteral("fr"), true, true};
    EXPECT_EQ(cubit.state(), expected);
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back(), expected);
    EXPECT_TRUE(reporter.reports.empty());
}

// An application version that cannot be read is shown as a token and leaves one warning
// breadcrumb; a known version leaves none.
TEST_F(SettingsCubitTest, VersionComesFromTheApplicationOrStaysTheToken) {
    struct Case {
        const char *name;
        QString applicationVersion;
        QString expectedVersion;
        bool expectBreadcrumb;
    };
    const std::vector<Case> cases{
        {"known", QStringLiteral("7.0.2"), QStringLiteral("7.0.2"), false},
        {"unreadable", QString(), QStringLiteral("@settingsVersionUnknown"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The reporter lives as long as the fixture, so crumbs of the previous case would
        // otherwise be counted again.
        reporter.breadcrumbs.clear();
        QCoreApplication::setApplicationVersion(c.applicationVersion);
        SettingsCubit cubit;
        flush();

        EXPECT_EQ(cubit.state().version, c.expectedVersion);
        // Asserted and not just expected, because front() below must not run on an empty list.
        ASSERT_EQ(reporter.breadcrumbs.size(), c.expectBreadcrumb ? 1u : 0u);
        if (c.expectBreadcrumb) {
            const auto &crumb = reporter.breadcrumbs.front();
            EXPECT_EQ(crumb.category, QStringLiteral("settings"));
            EXPECT_EQ(crumb.level, runtime::BreadcrumbLevel::warning);
            EXPECT_TRUE(crumb.message.startsWith(QStringLiteral("Failed to retrieve app version: ")))
                << crumb.message.toStdString();
            // The message must be longer than its fixed prefix, which means some reason follows
            // it.
            EXPECT_GT(crumb.message.size(), QStringLiteral("Failed to retrieve app version: ").size());
        }
        cubit.close();
    }
}

TEST_F(SettingsCubitTest, StoredCodeGivesLocaleCodeAndOverride) {
    struct Case {
        const char *name;
        std::optional<QString> stored;
        std::optional<QString> expectedCode;
        std::optional<AppLocale> expectedOverride;
    };
    // The stored code and the override can disagree: "pt_BR" is kept as the locale code, yet has
    // no catalogue and so gives no override. "zh_Hant" is split at the underscore into language
    // and script.
    const std::vector<Case> cases{
        {"nothing stored follows the system", std::nullopt, std::nullopt, std::nullopt},
        {"empty code has no override", QString(""), QString(""), std::nullopt},
        {"language", QStringLiteral("de"), QStringLiteral("de"), AppLocale(QStringLiteral("de"))},
        {"language and script", QStringLiteral("zh_Hant"), QStringLiteral("zh_Hant"),
         AppLocale(QStringLiteral("zh"), QStringLiteral("Hant"))},
        {"a code of no catalogue follows the system", QStringLiteral("pt_BR"), QStringLiteral("pt_BR"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prefs.values.clear();
        if (c.stored) {
            prefs.values[kLocaleKey] = *c.stored;
        }
        auto cubit = loadedCubit();

        EXPECT_EQ(cubit->state().localeCode, c.expectedCode);
        EXPECT_EQ(cubit->state().localeOverride(), c.expectedOverride);
        cubit->close();
    }
}

TEST_F(SettingsCubitTest, SetLocaleStoresThenPublishesOnlyRealChanges) {
    struct Case {
        const char *name;
        std::optional<QString> requested;
        QStringList expectedOperations;
        std::optional<QString> expectedCode;
        bool expectPublished;
    };
    // Each case starts from a stored "de". Asking for "de" again must cause neither a write nor a
    // notification, and asking for no locale must remove the key, not store a value.
    const std::vector<Case> cases{
        {"same code does nothing", QStringLiteral("de"), {}, QStringLiteral("de"), false},
        {"none removes the choice", std::nullopt, {QStringLiteral("remove preferred_locale_code")}, std::nullopt, true},
        {"empty code removes the choice",
         QString(""),
         {QStringLiteral("remove preferred_locale_code")},
         QString(""),
         true},
        {"new code is stored",
         QStringLiteral("fr"),
         {QStringLiteral("set preferred_locale_code=fr")},
         QStringLiteral("fr"),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prefs.values = {{kLocaleKey, QStringLiteral("de")}};
        prefs.operations.clear();
        auto cubit = loadedCubit();
        int notified = 0;
        // Listening starts after the loads are done, so the counter sees only what setLocale
        // publishes. The case that expects 0 also shows that subscribing does not replay the
        // current state.
        auto subscription = cubit->listen([&](const SettingsState &) { ++notified; });

        runToEnd(cubit->setLocale(c.requested));
        flush();

        EXPECT_EQ(prefs.operations, c.expectedOperations);
        EXPECT_EQ(cubit->state().localeCode, c.expectedCode);
        EXPECT_EQ(notified, c.expectPublished ? 1 : 0);
        if (c.expectPublished && (!c.expectedCode || c.expectedCode->isEmpty())) {
            EXPECT_EQ(cubit->state().localeOverride(), std::nullopt);
        }
        cubit->close();
    }
}

TEST_F(SettingsCubitTest, SetLocalePublishesOnlyWhatTheStoreKept) {
    prefs.values[kLocaleKey] = QStringLiteral("de");
    auto cubit = loadedCubit();

    // Published only once the write has landed.
    prefs.writeDelay = 100ms;
    // Started launches the call without driving it to its end, which lets the test look at the
    // state while the write is still waiting.
    Started<void> slow(cubit->setLocale(QStringLiteral("fr")));
    flush();
    EXPECT_EQ(cubit->state().localeCode, QStringLiteral("de"));
    // Only virtual time passes: 100 ms is exactly the write delay, so the write lands here.
    scheduler.advance(100ms);
    flush();
    ASSERT_TRUE(slow.done());
    EXPECT_FALSE(slow.failed());
    EXPECT_EQ(cubit->state().localeCode, QStringLiteral("fr"));

    prefs.writeDelay = 0ms;
    // The first kind of fault: the store throws for this key. The error has to reach the caller,
    // and the state stays at "fr", the last code that was stored.
    prefs.failingKeys = {kLocaleKey};
    EXPECT_THROW(runToEnd(cubit->setLocale(QStringLiteral("ja"))), std::runtime_error);
    EXPECT_EQ(cubit->state().localeCode, QStringLiteral("fr"));

    prefs.failingKeys.clear();
    prefs.refusedKeys = {kLocaleKey};
    EXPECT_THROW(runToEnd(cubit->setLocale(QStringLiteral("pl"))), std::runtime_error)
        << "a store that answers it did not save fails the call too";
    EXPECT_EQ(cubit->state().localeCode, QStringLiteral("fr"));
}

TEST_F(SettingsCubitTest, ShouldOfferKeepInTrayDependsOnTrayChoiceAndAnswer) {
    struct Case {
        const char *name;
        bool trayAvailable;
        bool keepInTray;
        bool answered;
        bool expected;
    };
    // The offer needs all three at once: a tray, no choice to keep, and no earlier answer. Each
    // later case breaks just one of them.
    const std::vector<Case> cases{
        {"first time with a tray", true, false, false, true},
        {"no tray", false, false, false, false},
        {"already kept", true, true, false, false},
        {"already answered", true, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Filled before the cubit is created, since it reads the stored choice while loading.
        prefs.values = {{kKeepKey, c.keepInTray}, {kAnsweredKey, c.answered}};
        auto cubit = loadedCubit(c.trayAvailable);

        EXPECT_EQ(runToEnd(cubit->shouldOfferKeepInTray()), c.expected);
        cubit->close();
    }
}

TEST_F(SettingsCubitTest, ShouldOfferKeepInTrayWaitsForTrayLoadAndAnswerCounts) {
    ProbedCubit cubit(tray.future());
    // Asked before the tray is known. Answering at once would mean saying no on a desktop that
    // turns out to have a tray, so the call waits.
    Started<bool> offer(cubit.shouldOfferKeepInTray());
    flush();
    EXPECT_FALSE(offer.done());

    tray.complete(true);
    flush();
    ASSERT_TRUE(offer.done());
    EXPECT_TRUE(offer.value());

    // Declining is an answer as well. The choice is written first and the answered mark second, so
    // the mark is set only after the choice has been stored.
    runToEnd(cubit.setKeepInTray(false));
    EXPECT_EQ(prefs.operations, (QStringList{QStringLiteral("set keep_in_tray=false"),
                                             QStringLiteral("set keep_in_tray_prompt_answered=true")}));
    // keepInTray is still false and the tray is there, so it is the answered mark alone that stops
    // the offer.
    EXPECT_FALSE(runToEnd(cubit.shouldOfferKeepInTray()));
}

TEST_F(SettingsCubitTest, TrayAvailabilityFollowsATrayThatComesAndGoesAfterTheStart) {
    // A panel that starts after the program, goes away and comes back.
    struct Step {
        const char *name;
        bool available;
    };
    const Step steps[] = {{"the panel's tray appears", true}, {"the panel goes", false}, {"it comes back", true}};
    // Hides the fixture's completer of the same name. It is declared before the cubit, so it
    // outlives the cubit that watches it.
    testing::FakeTrayPresence tray(false);
    WatchedTrayCubit cubit(tray);
    flush();
    ASSERT_FALSE(cubit.state().trayAvailable);
    EXPECT_FALSE(runToEnd(cubit.shouldOfferKeepInTray())) << "offered without a tray";
    EXPECT_EQ(tray.watching(), 1);

    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        tray.set(step.available);
        flush();
        EXPECT_EQ(cubit.state().trayAvailable, step.available);
        // Neither a choice nor an answer is stored yet, so the offer follows the tray alone.
        // Asking repeatedly does not count as an answer.
        EXPECT_EQ(runToEnd(cubit.shouldOfferKeepInTray()), step.available);
    }

    // Answered once the tray is there: not offered again, whatever the tray does next.
    runToEnd(cubit.setKeepInTray(true));
    // Two changes without a flush between them: whatever is delivered, the state has to end at the
    // last one.
    tray.set(false);
    tray.set(true);
    flush();
    EXPECT_TRUE(cubit.state().trayAvailable);
    EXPECT_TRUE(cubit.state().keepInTray);
    EXPECT_FALSE(runToEnd(cubit.shouldOfferKeepInTray()));

    // Closed: watching ends and nothing more is published.
    cubit.close();
    // Checked without a flush, so close() itself must drop the watcher and not leave it to queued
    // work.
    EXPECT_EQ(tray.watching(), 0);
    tray.set(false);
    flush();
    EXPECT_TRUE(cubit.state().trayAvailable);
}

TEST_F(SettingsCubitTest, SetKeepInTrayPublishesBeforeStoringAndReportsStoreFailure) {
    auto cubit = loadedCubit();

    prefs.writeDelay = 100ms;
    // The state is checked right after the call, before any flush, so the choice must be published
    // before the first wait on the store.
    Started<void> slow(cubit->setKeepInTray(true));
    EXPECT_TRUE(cubit->state().keepInTray);
    EXPECT_FALSE(slow.done());
    // The call makes two writes, the choice and the answered mark, each delayed by 100 ms; one
    // after the other they take 200 ms.
    scheduler.advance(200ms);
    flush();
    ASSERT_TRUE(slow.done());
    EXPECT_EQ(prefs.values.value(kKeepKey), QVariant(true));
    EXPECT_EQ(prefs.values.value(kAnsweredKey), QVariant(true));

    prefs.writeDelay = 0ms;
    // Removes the answered mark left by the successful call, so that its absence below says
    // something about the failed one.
    prefs.values.clear();
    prefs.failingKeys = {kKeepKey};
    EXPECT_THROW(runToEnd(cubit->setKeepInTray(false)), std::runtime_error);
    // Already published, and the question is not marked answered after a failed store.
    EXPECT_FALSE(cubit->state().keepInTray);
    EXPECT_FALSE(prefs.values.contains(kAnsweredKey));

    // A store that answers it did not save is a failure as well.
    prefs.failingKeys.clear();
    prefs.refusedKeys = {kKeepKey};
    EXPECT_THROW(runToEnd(cubit->setKeepInTray(true)), std::runtime_error);
    EXPECT_FALSE(prefs.values.contains(kAnsweredKey));
}

TEST_F(SettingsCubitTest, AKeepInTrayChoiceTheStoreRefusesGivesWayToTheStoredOne) {
    auto cubit = loadedCubit();
    // Puts true in the store first, so there is a saved choice to return to when the change to
    // false fails.
    runToEnd(cubit->setKeepInTray(true));
    ASSERT_EQ(prefs.values.value(kKeepKey), QVariant(true));
    // The first pass makes the store throw and the second makes it answer that nothing was saved.
    // Both have to end in an exception and in the stored value.
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "thrown");
        prefs.failingKeys.clear();
        prefs.refusedKeys.clear();
        (refuse ? prefs.refusedKeys : prefs.failingKeys) = {kKeepKey};
        EXPECT_THROW(runToEnd(cubit->setKeepInTray(false)), std::runtime_error);
        // The published false must be taken back, or the screen would show a choice that is lost
        // at the next start.
        EXPECT_TRUE(cubit->state().keepInTray);
    }
}

TEST_F(SettingsCubitTest, SystemLanguageChangeReloadsTheStoredCode) {
    prefs.values[kLocaleKey] = QStringLiteral("de");
    auto cubit = loadedCubit();
    prefs.values[kLocaleKey] = QStringLiteral("es"); // stored by another path

    // Another object's locale change is not the system's.
    QObject widgetLike;
    // Qt delivers LocaleChange to single objects, so the cubit has to tell one meant for a widget
    // from the one sent to the application.
    QEvent ownChange(QEvent::LocaleChange);
    QCoreApplication::sendEvent(&widgetLike, &ownChange);
    flush();
    EXPECT_EQ(cubit->state().localeCode, QStringLiteral("de"));

    QEvent systemChange(QEvent::LocaleChange);
    // sendEvent delivers at once, but the stored code is read again by queued work, hence the
    // flush before the check.
    QCoreApplication::sendEvent(QCoreApplication::instance(), &systemChange);
    flush();
    EXPECT_EQ(cubit->state().localeCode, QStringLiteral("es"));

    cubit->close();
    prefs.values[kLocaleKey] = QStringLiteral("ja");
    QEvent afterClose(QEvent::LocaleChange);
    // The store now holds "ja", so a cubit still reacting after close() would show it here.
    QCoreApplication::sendEvent(QCoreApplication::instance(), &afterClose);
    flush();
    EXPECT_EQ(cubit->state().localeCode, QStringLiteral("es"));
}

// Closing while a load is under way must freeze the state, because the answer can arrive after the
// screen has gone.
TEST_F(SettingsCubitTest, LoadsFinishingAfterClosePublishNothing) {
    prefs.values[kKeepKey] = true;
    ProbedCubit cubit(tray.future());
    int notified = 0;
    flush();
    // Subscribed after the flush, so publishes of the loads that had already finished are not
    // counted.
    auto subscription = cubit.listen([&](const SettingsState &) { ++notified; });

    cubit.close();
    tray.complete(true);
    flush();
    runToEnd(cubit.loadPreferredLocale());
    // A changed value makes this second load differ from the state, so a missing close check would
    // show as a notification.
    prefs.values[kLocaleKey] = QStringLiteral("fr");
    runToEnd(cubit.loadPreferredLocale());
    flush();

    EXPECT_EQ(notified, 0);
    EXPECT_FALSE(cubit.state().trayAvailable);
    // The stored choice is true, yet it was not visible before the close: it reaches the state
    // only once the tray answer is in, and here that came too late.
    EXPECT_FALSE(cubit.state().keepInTray);
    EXPECT_EQ(cubit.state().localeCode, std::nullopt);
}

} // namespace
} // namespace velmor
