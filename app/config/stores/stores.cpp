/*
 * Hands out the process-wide preference and secure stores: an installed replacement wins, and the
 * platform's own store is built only when first asked for without one.
 */
#include "config/stores/platform_stores.h"

#include <utility>

namespace velmor {
namespace {
PreferenceStore *installedPreferences = nullptr;
SecureStore *installedSecure = nullptr;
} // namespace

PreferenceStore &PreferenceStore::instance() {
    if (installedPreferences) {
        return *installedPreferences;
    }
    // Built once and kept, so restoring the default with nullptr leads back to the same object.
    static const auto platform = createPlatformPreferenceStore();
    return *platform;
}

PreferenceStore *PreferenceStore::setInstance(PreferenceStore *store) {
    return std::exchange(installedPreferences, store);
}

SecureStore &SecureStore::instance() {
    if (installedSecure) {
        return *installedSecure;
    }
    static const auto platform = createPlatformSecureStore();
    return *platform;
}

SecureStore *SecureStore::setInstance(SecureStore *store) {
    return std::exchange(installedSecure, store);
}

} // namespace velmor
