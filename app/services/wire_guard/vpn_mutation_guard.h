#pragma once

#include "config/environment_controller.h"

namespace velmor {

// Blocks VPN changes (EnvironmentController::vpnMutationsBlocked) for the life of this object
// and then restores what was there before.
class ScopedVpnMutationBlock {
public:
    ScopedVpnMutationBlock() : previous_(EnvironmentController::vpnMutationsBlocked()) {
        EnvironmentController::setVpnMutationsBlocked(true);
    }
    ~ScopedVpnMutationBlock() { EnvironmentController::setVpnMutationsBlocked(previous_); }
    ScopedVpnMutationBlock(const ScopedVpnMutationBlock &) = delete;
    ScopedVpnMutationBlock &operator=(const ScopedVpnMutationBlock &) = delete;

private:
    bool previous_;
};

} // namespace velmor
