#include "blocs/theme/theme_cubit.h"

#include <stdexcept>

namespace velmor {

ThemeCubit::ThemeCubit(std::shared_ptr<Settings> settings)
    : StateHolder(ThemeState{}),
      settings_(settings ? std::move(settings) : Settings::of()) {}

runtime::Task<void> ThemeCubit::initialize() {
    // Anything but the two text forms reads as nothing stored.
    const std::optional<AppTheme> stored = settings_->readCurrentColorsTheme();
    if (state().isUserChosen || !stored) {
        co_return;
    }
    emit(ThemeState{.isDark = *stored == AppTheme::dark, .isUserChosen = true});
}

runtime::Task<void> ThemeCubit::setTheme(AppTheme theme) {
    emit(ThemeState{.isDark = theme == AppTheme::dark, .isUserChosen = true});
    // Held across the wait: the cubit may be closed before the write ends.
    const auto settings = settings_;
    if (!co_await settings->saveCurrentColorsTheme(theme)) {
        throw std::runtime_error("The preference store did not save the theme.");
    }
}

} // namespace velmor
