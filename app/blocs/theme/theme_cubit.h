#pragma once

#include "config/settings.h"
#include "runtime/async.h"
#include "runtime/state_holder.h"

#include <QString>

#include <memory>
#include <optional>

namespace velmor {

// The look the user wants. Compared by value.
struct ThemeState {
    bool isDark = true;
    // The value comes from the user (now or stored) rather than the default.
    bool isUserChosen = false;

    friend bool operator==(const ThemeState &, const ThemeState &) = default;
};

// Holds which look the user wants for one session view. The stored choice is global, so it
// survives sign-out and environment changes.
class ThemeCubit : public runtime::StateHolder<ThemeState> {
public:
    // The choice is stored in `settings` (the current session's when absent).
    explicit ThemeCubit(std::shared_ptr<Settings> settings = nullptr);

    // Loads the stored choice; a choice the user made meanwhile stands. A read failure reaches
    // the caller and leaves the state as it was.
    runtime::Task<void> initialize();
    // Publishes the choice at once, then stores it. A store failure reaches the caller; the
    // published choice stays.
    runtime::Task<void> setTheme(AppTheme theme);

private:
    std::shared_ptr<Settings> settings_;
};

} // namespace velmor
