#pragma once

#include "config/stores/preference_store.h"
#include "config/stores/secure_store.h"

#include <memory>

namespace velmor {

// The desktop's own stores, made once for the process by the instance() accessors.
std::unique_ptr<PreferenceStore> createPlatformPreferenceStore();
std::unique_ptr<SecureStore> createPlatformSecureStore();

} // namespace velmor
