/*
 * Keeps the release a banner should show as observable state, fed by a check that runs at start
 * and then periodically. Each refresh awaits the check, drops outdated answers and filters out the
 * dismissed release before it emits. Dismissing hides the release first and stores its id
 * afterwards.
 */
#include "services/update/update_banner_model.h"

#include "config/stores/preference_store.h"
#include "runtime/errors.h"
#include "util/log.h"

namespace velmor {

using runtime::Task;

namespace {

const QString kTag = QStringLiteral("UpdateBanner");

Task<std::optional<MacDirectRelease>> checkFeed() {
    // The check has to live in this coroutine's frame until the awaited task ends, because
    // newerRelease() reads its options.
    MacDirectUpdateCheck check;
    co_return co_await check.newerRelease();
}

} // namespace

MacDirectUpdateBannerModel::MacDirectUpdateBannerModel(Check check)
    : StateHolder(std::nullopt),
      check_(check ? std::move(check) : Check(&checkFeed)) {}

// Lets a refresh that is still suspended notice, through its guard, that the model is gone.
MacDirectUpdateBannerModel::~MacDirectUpdateBannerModel() {
    liveness_.revoke();
}

void MacDirectUpdateBannerModel::start() {
    if (started_ || isClosed()) {
        return;
    }
    started_ = true;
    runtime::spawn(refresh(), QStringLiteral("update banner refresh"));
    timer_ = runtime::Scheduler::instance().periodic(
        kRefreshInterval, [this] { runtime::spawn(refresh(), QStringLiteral("update banner refresh")); });
}

Task<void> MacDirectUpdateBannerModel::refresh() {
    const runtime::LivenessGuard alive = liveness_.guard();
    const quint64 mine = ++latestRefresh_;
    std::optional<MacDirectRelease> newer = co_await check_();
    // The guard is tested first, because the other two tests read members of a model that may no
    // longer exist. If refresh 2 starts while refresh 1 waits, refresh 1 resumes with mine 1
    // against 2 and leaves the state alone.
    if (!alive || isClosed() || mine != latestRefresh_) {
        co_return;
    }
    // Read after the wait, so a dismissal made while the check ran still counts.
    const auto stored = PreferenceStore::instance().getString(QString::fromLatin1(kDismissedKey));
    if (newer && (newer->id() == stored || newer->id() == dismissedHere_)) {
        newer.reset();
    }
    emit(std::move(newer));
}

Task<void> MacDirectUpdateBannerModel::dismiss() {
    const auto shown = state();
    if (!shown) {
        co_return;
    }
    // Set before the write is awaited, so a refresh that finishes meanwhile cannot bring the
    // banner back.
    dismissedHere_ = shown->id();
    emit(std::nullopt);
    bool stored = false;
    try {
        // From here on only locals are used, so resuming does not depend on the model still
        // existing.
        stored = co_await PreferenceStore::instance().setString(QString::fromLatin1(kDismissedKey), shown->id());
    } catch (...) {
        log::l(kTag, QStringLiteral("could not store the dismissed release"),
               runtime::describeException(std::current_exception()));
        co_return;
    }
    if (!stored) {
        log::l(kTag, QStringLiteral("could not store the dismissed release"));
    }
}

void MacDirectUpdateBannerModel::close() {
    timer_.cancel();
    StateHolder::close();
}

} // namespace velmor
