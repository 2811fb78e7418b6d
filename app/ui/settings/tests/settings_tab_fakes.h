/*
 * Supplies the settings tab with functions that work on one shared object in place of the engine,
 * the stores and the sign-in. A call to one of them first adds its entry to `calls`, then reads
 * the answer flags, and publishes or stores the outcome. Toggle writes finish at once, or with
 * holdWrites wait for endWrite; sign-out and locale writes wait on `pending` if it is set. The
 * functions capture the object by pointer, so it must stay in place and outlive the tab built on
 * them.
 */
#pragma once

// The settings tab and its panels over state holders a test publishes into; every write is
// recorded and answers as the test set it up.

#include "runtime/completer.h"
#include "runtime/state_holder.h"
#include "ui/settings/settings_tab.h"

#include <QStringList>

#include <memory>
#include <stdexcept>
#include <vector>

namespace velmor::testing {

// Opens the base's emit to tests as publish. The base depends on the template parameter, so
// `this->` is needed for the name to be found.
template<typename S>
class Holder final : public runtime::StateHolder<S> {
public:
    explicit Holder(S initial = S{}) : runtime::StateHolder<S>(std::move(initial)) {}
    void publish(S state) { this->emit(std::move(state)); }
};

enum class StoreAnswer { stores, refuses, throws };

// The flags are read while a write runs, not when sources() is called, so a test can change them
// between two writes.
struct SettingsTabFakes {
    std::shared_ptr<Holder<AuthUiState>> account = std::make_shared<Holder<AuthUiState>>();
    std::shared_ptr<Holder<VpnUiState>> vpn = std::make_shared<Holder<VpnUiState>>();
    std::shared_ptr<Holder<SettingsState>> settings = std::make_shared<Holder<SettingsState>>();
    std::shared_ptr<Holder<std::optional<bool>>> statistics = std::make_shared<Holder<std::optional<bool>>>();

    // What the writes do.
    bool engineAccepts = true; // the engine keeps a kill-switch change (else puts the old value back)
    StoreAnswer store = StoreAnswer::stores;
    bool reconnects = false; // a DNS change reconnects a running tunnel
    bool offered = true;
    bool logOutFails = false;
    bool stillActive = true;

    // The stored preferences.
    bool storedAutoConnect = false;
    bool storedDns = true;
    // Published again when a tray write fails. Keep it in step with the value in `settings`, or
    // the failure shows something other than the earlier state.
    bool storedKeepInTray = false;

    // "killSwitch:1", "allowLan:0", "autoConnect:1", "dns:0", "keepInTray:1", "statistics:1",
    // "locale:<code|device>", "logOut", "open:<what>", in order.
    QStringList calls;
    // Completed by the test to end a sign-out or a locale write.
    std::shared_ptr<runtime::Completer<void>> pending;

    // When set, the toggles' writes wait in `held`, in the order issued,
    // until the test ends each with whether it was accepted. The engine shows a kill-switch or
    // local-network value at once; a refused write puts the last accepted value back only while
    // no later write was issued, as the engine does.
    bool holdWrites = false;
    std::vector<std::shared_ptr<runtime::Completer<bool>>> held;
    // What a refused write goes back to. Both start as false, so a test that publishes a switch as
    // on has to set its field here too.
    bool acceptedKillSwitch = false;
    bool acceptedAllowLan = false;
    // Counted per switch, so that a later local-network write doesn't make a waiting kill-switch
    // write look outdated.
    int issuedKillSwitch = 0;
    int issuedAllowLan = 0;

    // The index counts held writes of all toggles together: a kill-switch write followed by a DNS
    // write are 0 and 1. Entries are not removed, so an index stays valid; one not issued yet
    // throws std::out_of_range.
    void endWrite(std::size_t index, bool accepted) { held.at(index)->complete(accepted); }

    runtime::Task<bool> heldAnswer() {
        const auto gate = std::make_shared<runtime::Completer<bool>>();
        held.push_back(gate);
        co_return co_await gate->future();
    }

    // Say the switch goes on (turn 1), then off (turn 2). If turn 1 is refused first, nothing
    // changes, since issued is already 2. If turn 1 is accepted and turn 2 then refused, the
    // switch shows on again.
    runtime::Task<void> heldEngineWrite(bool on, bool VpnUiState::*field, bool &accepted, int &issued) {
        const int turn = ++issued;
        VpnUiState shown = vpn->state();
        shown.*field = on;
        vpn->publish(shown);
        if (co_await heldAnswer()) {
            accepted = on;
        } else if (turn == issued) {
            // The state is read afresh after the wait; reusing `shown` would undo whatever was
            // published meanwhile, such as the other switch.
            VpnUiState back = vpn->state();
            back.*field = accepted;
            vpn->publish(back);
        }
    }

    // `stored` changes only when the store accepts. A refusal is returned as false, while a throw
    // reaches whoever awaits the task.
    runtime::Task<bool> answer(bool value, bool &stored) {
        switch (store) {
        case StoreAnswer::stores:
            stored = value;
            co_return true;
        case StoreAnswer::refuses:
            co_return false;
        case StoreAnswer::throws:
            throw std::runtime_error("store failed");
        }
        co_return false;
    }

    runtime::Task<void> waitPending() {
        if (pending) {
            // The copy keeps the completer alive if the test replaces or clears `pending` during
            // the wait.
            auto waiting = pending;
            co_await waiting->future();
        }
    }

    SettingsTab::Sources sources() {
        SettingsTab::Sources s;
        s.account = account;
        s.vpn = vpn;
        s.toggleKillSwitch = [this](bool on) -> runtime::Task<void> {
            calls << QStringLiteral("killSwitch:%1").arg(int(on));
            if (holdWrites) {
                co_await heldEngineWrite(on, &VpnUiState::killSwitchEnabled, acceptedKillSwitch, issuedKillSwitch);
                co_return;
            }
            VpnUiState next = vpn->state();
            next.killSwitchEnabled = on;
            vpn->publish(next);
            // A refusal publishes twice, so listeners see the switch move and return. The
            // local-network switch below publishes only its final value.
            if (!engineAccepts) {
                next.killSwitchEnabled = !on;
                vpn->publish(next);
            }
            co_return;
        };
        s.toggleAllowLocalNetwork = [this](bool on) -> runtime::Task<void> {
            calls << QStringLiteral("allowLan:%1").arg(int(on));
            if (holdWrites) {
                co_await heldEngineWrite(on, &VpnUiState::allowLocalNetwork, acceptedAllowLan, issuedAllowLan);
                co_return;
            }
            VpnUiState next = vpn->state();
            next.allowLocalNetwork = engineAccepts ? on : !on;
            vpn->publish(next);
            co_return;
        };
        s.setUseVelmorDns = [this](bool on) -> runtime::Task<bool> {
            calls << QStringLiteral("dns:%1").arg(int(on));
            if (holdWrites) {
                if (co_await heldAnswer()) {
                    storedDns = on;
                }
                co_return reconnects;
            }
            // The caller learns only whether the tunnel reconnects, so a refusal is dropped here;
            // a throw still gets through.
            co_await answer(on, storedDns);
            co_return reconnects;
        };
        s.settings = settings;
        s.setKeepInTray = [this](bool keep) -> runtime::Task<void> {
            calls << QStringLiteral("keepInTray:%1").arg(int(keep));
            // The new value shows before the store has answered, so a failure has to take it back.
            settings->publish(settings->state().withKeepInTray(keep));
            bool ok = false;
            try {
                if (holdWrites) {
                    ok = co_await heldAnswer();
                    if (ok) {
                        storedKeepInTray = keep;
                    }
                } else {
                    ok = co_await answer(keep, storedKeepInTray);
                }
            } catch (...) {
            }
            // Refusals and exceptions meet here: the stored value is shown again, then one error
            // goes to the caller for both.
            if (!ok) {
                settings->publish(settings->state().withKeepInTray(storedKeepInTray));
                throw std::runtime_error("not stored");
            }
        };
        s.setLocale = [this](std::optional<QString> code) -> runtime::Task<void> {
            calls << QStringLiteral("locale:") + code.value_or(QStringLiteral("device"));
            // The wait comes before `store` is read, so a test can still choose the outcome while
            // the write is pending. The locale is published only on success.
            co_await waitPending();
            if (store != StoreAnswer::stores) {
                throw std::runtime_error("not stored");
            }
            settings->publish(settings->state().withLocaleCode(code));
        };
        s.autoConnect = [this] { return storedAutoConnect; };
        s.setAutoConnect = [this](bool on) -> runtime::Task<bool> {
            calls << QStringLiteral("autoConnect:%1").arg(int(on));
            if (holdWrites) {
                const bool stored = co_await heldAnswer();
                if (stored) {
                    storedAutoConnect = on;
                }
                co_return stored;
            }
            // Nothing is published for this preference: the tab sees the result in the answer or
            // by calling autoConnect again.
            co_return co_await answer(on, storedAutoConnect);
        };
        s.useVelmorDns = [this] { return storedDns; };
        s.statistics = statistics;
        s.statisticsOffered = [this] { return offered; };
        s.setStatistics = [this](bool on) -> runtime::Task<void> {
            calls << QStringLiteral("statistics:%1").arg(int(on));
            statistics->publish(on);
            co_return;
        };
        s.logOut = [this]() -> runtime::Task<void> {
            calls << QStringLiteral("logOut");
            // The account holder is left untouched either way, so a test that needs the signed-out
            // state publishes it itself.
            co_await waitPending();
            if (logOutFails) {
                throw std::runtime_error("teardown failed");
            }
        };
        s.accountStillActive = [this] { return stillActive; };
        s.openAccountSecurity = [this](QWidget *) { calls << QStringLiteral("open:security"); };
        s.openActiveSessions = [this](QWidget *) { calls << QStringLiteral("open:sessions"); };
        s.openAddDevice = [this](QWidget *) { calls << QStringLiteral("open:addDevice"); };
        s.openLicences = [this](QWidget *) { calls << QStringLiteral("open:licences"); };
        return s;
    }
};

} // namespace velmor::testing
