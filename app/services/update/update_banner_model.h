#pragma once

#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/scheduler.h"
#include "runtime/state_holder.h"
#include "services/update/mac_direct_update_check.h"

#include <functional>
#include <optional>

namespace velmor {

// What the main window's update banner shows: the newer release the package feed lists, unless
// the user dismissed that very release (kept across restarts), or nothing. Checks when started
// and then once a day; only the latest check started decides, so a slow earlier one never
// overwrites a later answer.
class MacDirectUpdateBannerModel : public runtime::StateHolder<std::optional<MacDirectRelease>> {
public:
    // The raw preference that holds the id of the dismissed release.
    static constexpr const char *kDismissedKey = "mac_direct_update_dismissed";
    static constexpr runtime::Duration kRefreshInterval{86'400'000};

    using Check = std::function<runtime::Task<std::optional<MacDirectRelease>>()>;

    // `check` finds the newer release; a fresh MacDirectUpdateCheck per run when absent.
    explicit MacDirectUpdateBannerModel(Check check = {});
    ~MacDirectUpdateBannerModel() override;

    // Refreshes at once and then every kRefreshInterval. Once.
    void start();
    // Checks the feed, then shows its release unless it is the dismissed one.
    runtime::Task<void> refresh();
    // Hides the banner at once, then stores the shown release as dismissed. A failed write is
    // logged; the banner stays hidden for this run.
    runtime::Task<void> dismiss();
    // Stops the daily refresh; refreshes still running change nothing.
    void close() override;

private:
    Check check_;
    runtime::Timer timer_;
    bool started_ = false;
    quint64 latestRefresh_ = 0;
    // Dismissed in this run, whether or not the store kept it.
    std::optional<QString> dismissedHere_;
    runtime::Liveness liveness_;
};

} // namespace velmor
