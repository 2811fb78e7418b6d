#pragma once

#include "runtime/async.h"
#include "runtime/completer.h"
#include "runtime/liveness.h"
#include "runtime/state_holder.h"

#include "l10n/locale_resolution.h"
#include <QList>

#include <QLocale>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

// The preferences the window and the settings tab show live. Compared by value; changed only
// through the with-functions, which return a changed copy.
struct SettingsState {
    // Message token shown until the application's version is known.
    static constexpr const char *kVersionUnknown = "@settingsVersionUnknown";

    QString version = QString::fromLatin1(kVersionUnknown);
    std::optional<QString> localeCode; // a catalogue code; none follows the system language
    bool trayAvailable = false;
    bool keepInTray = false;

    SettingsState withVersion(QString value) const;
    // none is a value here: it selects the system language.
    SettingsState withLocaleCode(std::optional<QString> code) const;
    SettingsState withTrayAvailable(bool available) const;
    SettingsState withKeepInTray(bool keep) const;

    // The locale of `localeCode`; none (the system's languages apply) when absent, empty or
    // not the code of one of the catalogues.
    std::optional<AppLocale> localeOverride() const;

    friend bool operator==(const SettingsState &, const SettingsState &) = default;
};

// Holds the settings state of one environment session. Every store access goes to the
// current session's Settings; nothing is cached here.
class SettingsCubit : public runtime::StateHolder<SettingsState> {
public:
    // Starts the version, language and tray loads without waiting for them.
    SettingsCubit();
    ~SettingsCubit() override;

    // Completes once the version is known or has failed (the state then keeps the token).
    runtime::Task<void> retrieveVersion();
    // Reads the stored language and publishes it.
    runtime::Task<void> loadPreferredLocale();
    // The system's preferred languages changed: a code stored elsewhere is picked up now.
    void didChangeLocales(const QList<QLocale> &locales);
    // Stores `code` (none or empty removes the choice), then publishes it. A store failure
    // reaches the caller and publishes nothing.
    runtime::Task<void> setLocale(std::optional<QString> code);
    // Publishes `keep` at once, then stores it and marks the question answered. When the store
    // fails, the stored choice is published again and the failure reaches the caller.
    runtime::Task<void> setKeepInTray(bool keep);
    // Whether to ask now about keeping the app in the menu bar; waits for the tray load.
    runtime::Task<bool> shouldOfferKeepInTray();
    // Stops observing system language changes, then stops publishing.
    void close() override;

protected:
    using TrayProbe = std::function<runtime::Task<bool>()>;
    // Calls its argument whenever the desktop's tray may have come or gone; watching ends when
    // the returned handle is released.
    using TrayWatch = std::function<std::shared_ptr<void>(std::function<void()> changed)>;
    // Asks `trayAvailable` instead of the platform whether the menu-bar icon can be used, once.
    explicit SettingsCubit(TrayProbe trayAvailable);
    // Asks `trayAvailable` at the start and again whenever `watchTray` says the tray changed.
    SettingsCubit(TrayProbe trayAvailable, TrayWatch watchTray);

private:
    class LocaleObserver;

    runtime::Task<void> loadTray(TrayProbe trayAvailable);
    runtime::Task<void> refreshTray();

    static runtime::Task<bool> desktopTrayAvailable();
    // Throws when the platform has no version for the application.
    static runtime::Task<QString> applicationVersion();
    // Throws when the store answered that it did not save.
    static void requireStored(bool stored, const char *what);
    // One debug line, never sent anywhere.
    static void log(const QString &tag, const std::optional<QString> &value = std::nullopt);

    runtime::Liveness liveness_;
    std::unique_ptr<LocaleObserver> localeObserver_;
    std::optional<runtime::Future<void>> trayLoaded_; // set once, by the constructor
    TrayProbe trayProbe_;
    std::shared_ptr<void> trayWatch_;
    quint64 trayAsks_ = 0;
};

} // namespace velmor
