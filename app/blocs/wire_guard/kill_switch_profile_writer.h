#pragma once

#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/serial_chain.h"

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

class Settings;
class WireguardAdapter;

// The options of one queued kill-switch write.
struct KillSwitchWrite {
    std::optional<bool> killSwitch; // none: the stored setting, and nothing is stored
    bool connecting = false;
    bool savedTunnel = false;
    bool accepting = false; // implies savedTunnel
};

// The kill switch in the VPN profile as the engine writes it: the one queue that every profile
// write takes (the live switch's reconfigurations too), the policy table, the block a user's
// connect holds while it connects, the lift before a stop, and the toggles' change generation.
// It keeps no connection state of its own: whether the state shows a connected tunnel, whether
// an operation is still current and that the system may now start the tunnel by itself reach it
// through its hooks.
class KillSwitchProfileWriter {
public:
    struct Hooks {
        std::function<bool()> connected;
        std::function<bool(int operation)> isCurrent;
        std::function<void()> mayStartOnDemand;
    };

    KillSwitchProfileWriter(std::shared_ptr<Settings> settings, std::shared_ptr<WireguardAdapter> adapter, Hooks hooks);
    KillSwitchProfileWriter(const KillSwitchProfileWriter &) = delete;
    KillSwitchProfileWriter &operator=(const KillSwitchProfileWriter &) = delete;

    // Every queued step still to run fails as its engine is gone.
    void close();

    // --- The queue --------------------------------------------------------------------------------
    runtime::Task<void> queue(std::function<runtime::Task<void>()> action);
    // A kill-switch write on the queue; any failure is logged and gives false.
    runtime::Task<bool> queueWrite(std::function<runtime::Task<bool>()> action);
    // Completes once every step queued before it has ended.
    runtime::Task<void> drain();

    // --- Writes -----------------------------------------------------------------------------------
    // One policy write, not queued: killSwitch, connecting and savedTunnel give include-all-networks
    // and on-demand; stopping turns on-demand off.
    runtime::Task<bool> writePolicy(bool killSwitch, bool connecting, bool savedTunnel, bool stopping = false);
    // A queued policy write; with a killSwitch value the setting is stored once it is written.
    runtime::Task<bool> write(KillSwitchWrite options = {});
    // Takes whatever blocks out of the profile before a stop; true when nothing had to be lifted.
    // The setting stays: the next connection writes the user's value again.
    runtime::Task<bool> lift();
    // The block a user's connect (operation) holds while the setting is off. The hold writes
    // nothing when its turn comes after the operation was superseded or after a stop's lift was
    // asked since it began: a hold written after that lift would block with no tunnel. False when
    // nothing was written; the hold is released then.
    runtime::Task<bool> hold(int operation);
    // Sets the hold flag and stores it ("connect_block_held").
    runtime::Task<void> setHeld(bool held);
    bool held() const { return held_; }
    // At start and acceptance: a block stored as held is the attempt's, not the user's choice.
    bool resumeStoredHold();

    // --- Questions --------------------------------------------------------------------------------
    // The setting is on and the profile's lockdown is on (absent or unreadable: true).
    runtime::Task<bool> blocks();
    // The profile's lockdown; absent or unreadable: unknown.
    runtime::Task<bool> profileBlocks(bool unknown = true);

    // --- Change generation ------------------------------------------------------------------------
    // A toggle raises it; its late steps act only while it is still the latest.
    int beginChange() { return ++generation_; }
    bool isLatest(int generation) const { return generation == generation_; }

private:
    runtime::Task<bool> holdStep(int operation, int liftsBefore);
    runtime::Task<bool> liftStep();

    std::shared_ptr<Settings> settings_;
    std::shared_ptr<WireguardAdapter> adapter_;
    Hooks hooks_;
    runtime::SerialChain queue_;
    bool held_ = false;
    int generation_ = 0;
    // Lifts asked so far: a hold compares it with the count when it began.
    int liftsAsked_ = 0;
    runtime::Liveness liveness_;
};

} // namespace velmor
