/*
 * Keeps the app's version text, language choice and tray settings in one published state. The
 * constructor starts the loads at once, then the system's language events and the optional tray
 * watcher trigger later reads. The first tray look is kept as a future, trayLoaded_, on which
 * later tray checks and the keep-in-tray question wait. Setters write to Settings and treat a
 * refused write as an exception. Work that resumes after a wait tests a liveness guard before it
 * publishes.
 */
#include "blocs/settings/settings_cubit.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_resolution.h"
#include "util/log.h"

#include "config/settings.h"
#include "runtime/errors.h"
#include "runtime/reporting.h"
#include "services/tray/tray_adapters.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>

#include <algorithm>
#include <stdexcept>

namespace velmor {

using runtime::Task;

// The with-methods return changed copies, so several can be chained into a single emit, as
// loadTray does.
SettingsState SettingsState::withVersion(QString value) const {
    auto copy = *this;
    copy.version = std::move(value);
    return copy;
}

SettingsState SettingsState::withLocaleCode(std::optional<QString> code) const {
    auto copy = *this;
    copy.localeCode = std::move(code);
    return copy;
}

SettingsState SettingsState::withTrayAvailable(bool available) const {
    auto copy = *this;
    copy.trayAvailable = available;
    return copy;
}

SettingsState SettingsState::withKeepInTray(bool keep) const {
    auto copy = *this;
    copy.keepInTray = keep;
    return copy;
}

std::optional<AppLocale> SettingsState::localeOverride() const {
    // A stored code that names none of the catalogues counts as absent: the device decides.
    return localeOfStoredChoice(localeCode, AppLocalizations::supportedLocales());
}

// Tells the cubit when the system's languages change. A filter on the application object
// sees every object's events; only the notice addressed to the application itself counts.
class SettingsCubit::LocaleObserver final : public QObject {
public:
    // Without an application object nothing is installed and the callback never fires, so the
    // application has to exist first.
    explicit LocaleObserver(std::function<void()> changed) : changed_(std::move(changed)) {
        if (auto *app = QCoreApplication::instance()) {
            app->installEventFilter(this);
        }
    }
    ~LocaleObserver() override {
        // Asked for again, because the application object may already be gone when the cubit is
        // destroyed.
        if (auto *app = QCoreApplication::instance()) {
            app->removeEventFilter(this);
        }
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::LocaleChange && watched == QCoreApplication::instance()) {
            changed_();
        }
        // False lets every event travel on to its receiver; true would swallow it for the whole
        // application.
        return false;
    }

private:
    std::function<void()> changed_;
};

SettingsCubit::SettingsCubit()
    : SettingsCubit(&SettingsCubit::desktopTrayAvailable, &TrayManagerAdapter::watchSystemTray) {}

// The empty watch means the tray is looked at once, at the start, and not again.
SettingsCubit::SettingsCubit(TrayProbe trayAvailable) : SettingsCubit(std::move(trayAvailable), TrayWatch()) {}

SettingsCubit::SettingsCubit(TrayProbe trayAvailable, TrayWatch watchTray)
    : StateHolder(SettingsState{}),
      trayProbe_(trayAvailable) {
    // The callback uses this without a guard, because the cubit owns the observer and close()
    // destroys it.
    localeObserver_ = std::make_unique<LocaleObserver>([this] {
        QList<QLocale> locales;
        for (const auto &name : QLocale::system().uiLanguages()) {
            locales.append(QLocale(name));
        }
        didChangeLocales(locales);
    });
    runtime::spawn(retrieveVersion(), QStringLiteral("settings version"));
    runtime::spawn(loadPreferredLocale(), QStringLiteral("settings locale"));
    // Watching before the first look: a tray that comes in between is not missed.
    if (watchTray) {
        const runtime::LivenessGuard alive = liveness_.guard();
        trayWatch_ = watchTray([this, alive] {
            if (alive && !isClosed()) {
                runtime::spawn(refreshTray(), QStringLiteral("settings tray"));
            }
        });
    }
    // Kept as a future so that others can wait for the first look. trayProbe_ holds its own copy
    // of the probe for later looks, so the parameter can be moved here.
    trayLoaded_ = runtime::toFuture(loadTray(std::move(trayAvailable)));
}

SettingsCubit::~SettingsCubit() = default;

Task<void> SettingsCubit::retrieveVersion() {
    auto alive = liveness_.guard();
    log(QStringLiteral("retrieving"));
    try {
        // The placeholder is published first and stays in place if reading the version fails.
        emit(state().withVersion(QString::fromLatin1(SettingsState::kVersionUnknown)));
        QString version = co_await applicationVersion();
        if (!alive) {
            co_return;
        }
        emit(state().withVersion(std::move(version)));
    } catch (...) {
        const QString failure = runtime::describeException(std::current_exception());
        log(QStringLiteral("retrieveVersionError"), failure);
        runtime::reporter().addBreadcrumb({QStringLiteral("settings"),
                                           runtime::BreadcrumbLevel::warning,
                                           QStringLiteral("Failed to retrieve app version: ") + failure,
                                           {}});
    }
}

Task<void> SettingsCubit::loadPreferredLocale() {
    auto code = Settings::of()->getPreferredLocaleCode();
    // There is no wait in this coroutine, so asking whether the cubit is closed is enough.
    if (isClosed()) {
        co_return;
    }
    emit(state().withLocaleCode(std::move(code)));
}

void SettingsCubit::didChangeLocales(const QList<QLocale> &locales) {
    // The stored choice wins over the system's list; it only needs reading again.
    Q_UNUSED(locales);
    runtime::spawn(loadPreferredLocale(), QStringLiteral("settings locale"));
}

// Stores first and publishes afterwards. Choosing the current language again writes nothing, and
// an absent code is a valid choice that leaves the language to the device.
Task<void> SettingsCubit::setLocale(std::optional<QString> code) {
    if (code == state().localeCode) {
        co_return;
    }
    auto alive = liveness_.guard();
    // A refused write fails the call like a throwing one: the old choice stays on disk, and
    // showing the new one would not survive a restart.
    requireStored(co_await Settings::of()->savePreferredLocaleCode(code), "the language choice");
    if (!alive) {
        co_return;
    }
    emit(state().withLocaleCode(std::move(code)));
}

// Unlike setLocale, this shows the choice before it is stored and takes it back if the write
// fails.
Task<void> SettingsCubit::setKeepInTray(bool keep) {
    emit(state().withKeepInTray(keep));
    auto alive = liveness_.guard();
    // The answer is stored even if this object goes away meanwhile.
    try {
        requireStored(co_await Settings::of()->setKeepInTray(keep), "the keep-in-tray choice");
    } catch (...) {
        // The stored choice stands: it is what is shown again.
        if (alive) {
            emit(state().withKeepInTray(Settings::of()->getKeepInTray()));
        }
        // Passed on after the display is restored, so that the caller learns that the choice was
        // not kept.
        throw;
    }
    // Reached only when the choice itself was stored; after a failed write the question stays
    // unanswered and can be offered again.
    requireStored(co_await Settings::of()->setKeepInTrayPromptAnswered(), "the keep-in-tray answer");
}

void SettingsCubit::requireStored(bool stored, const char *what) {
    if (!stored) {
        throw std::runtime_error(std::string("The preference store did not save ") + what + ".");
    }
}

Task<bool> SettingsCubit::shouldOfferKeepInTray() {
    auto alive = liveness_.guard();
    // Waits for the first look, since until then the state holds only defaults. loadTray catches
    // its own errors, so a failed look ends the wait normally and leaves trayAvailable as it was.
    auto loaded = *trayLoaded_;
    co_await loaded;
    if (!alive) {
        co_return false;
    }
    if (!state().trayAvailable || state().keepInTray) {
        co_return false;
    }
    // Offered only if a tray exists, the option is still off and the question was never answered.
    co_return !Settings::of()->hasAnsweredKeepInTrayPrompt();
}

void SettingsCubit::close() {
    // Both sources of notices go before the base closes, so that no new reads are started on a
    // closed cubit.
    localeObserver_.reset();
    trayWatch_.reset();
    StateHolder::close();
}

Task<void> SettingsCubit::loadTray(TrayProbe trayAvailable) {
    auto alive = liveness_.guard();
    try {
        const bool available = co_await trayAvailable();
        const bool keep = Settings::of()->getKeepInTray();
        if (!alive || isClosed()) {
            co_return;
        }
        // Published as one state, so that listeners do not see a tray without the stored choice
        // that goes with it.
        emit(state().withTrayAvailable(available).withKeepInTray(keep));
    } catch (...) {
        log(QStringLiteral("loadTrayError"), runtime::describeException(std::current_exception()));
    }
}

Task<void> SettingsCubit::refreshTray() {
    auto alive = liveness_.guard();
    // The first look publishes the stored choice with it; until then there is nothing to change.
    if (!trayLoaded_) {
        co_return;
    }
    auto loaded = *trayLoaded_;
    co_await loaded;
    // Numbers the looks so that the latest one wins. If look 1 is still waiting when look 2
    // starts, trayAsks_ is 2, and the answer to look 1 is dropped even if it comes last.
    const quint64 asked = ++trayAsks_;
    try {
        const bool available = co_await trayProbe_();
        // A later change's answer wins over this one.
        if (!alive || isClosed() || asked != trayAsks_) {
            co_return;
        }
        // Leaves keepInTray alone, because the user may have changed it since the first look.
        emit(state().withTrayAvailable(available));
    } catch (...) {
        log(QStringLiteral("loadTrayError"), runtime::describeException(std::current_exception()));
    }
}

// Wraps an immediate answer in a task, the form a TrayProbe has to have.
Task<bool> SettingsCubit::desktopTrayAvailable() {
    co_return TrayManagerAdapter::systemTrayAvailable();
}

Task<QString> SettingsCubit::applicationVersion() {
    QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) {
        // An empty version counts as a failure, so retrieveVersion logs it and keeps the
        // placeholder.
        throw std::runtime_error("the application has no version");
    }
    co_return version;
}

void SettingsCubit::log(const QString &tag, const std::optional<QString> &value) {
    if (value) {
        // Written with its full namespace because this method's own name hides the log namespace
        // inside the class.
        velmor::log::l(tag, *value);
    } else {
        velmor::log::l(tag);
    }
}

} // namespace velmor
