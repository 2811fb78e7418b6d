#pragma once

namespace velmor {

// Process-wide: set by the environment controller while its transaction tears down or migrates
// state, cleared when the transaction ends. Tunnel adapters built without the bypass refuse
// every change to the VPN profile or the tunnel while it is set; they only read it.
class VpnMutationGuard {
public:
    static bool blocked() { return flag(); }
    static void setBlocked(bool blocked) { flag() = blocked; }

private:
    static bool &flag() {
        static bool value = false;
        return value;
    }
};

// Blocks VPN changes for the life of this object and then restores what was there before.
class ScopedVpnMutationBlock {
public:
    ScopedVpnMutationBlock() : previous_(VpnMutationGuard::blocked()) { VpnMutationGuard::setBlocked(true); }
    ~ScopedVpnMutationBlock() { VpnMutationGuard::setBlocked(previous_); }
    ScopedVpnMutationBlock(const ScopedVpnMutationBlock &) = delete;
    ScopedVpnMutationBlock &operator=(const ScopedVpnMutationBlock &) = delete;

private:
    bool previous_;
};

} // namespace velmor
