#pragma once

// The onboarding screens over fakes of the engine and the stores, inside a real navigator.

#include "l10n/message_code.h"
#include "navigation/navigator.h"
#include "runtime/completer.h"
#include "runtime/state_holder.h"
#include "ui/common/route_pages.h"
#include "ui/onboarding/vpn_permission_screen.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace velmor::testing {

// The engine as the profile step sees it: its state and the profile request. Like the engine, a
// request first clears the error and the declined flag, then waits for the test to answer; the
// answer publishes the error token the engine would leave (none for a grant or a conflict) and
// returns the result.
class FakeProfileEngine final : public runtime::StateHolder<WireGuardCubitState> {
public:
    struct Answer {
        VpnProfileRequest result = VpnProfileRequest::granted;
        QString error;
        std::optional<VpnConflict> conflict;
    };

    FakeProfileEngine() : StateHolder(WireGuardCubitState{}) {}

    runtime::Task<VpnProfileRequest> request() {
        ++requests;
        emit(state().copyWith({.error = QString(), .vpnPermissionDeclined = runtime::TimedBool(false)}));
        pending = std::make_shared<runtime::Completer<Answer>>();
        const Answer answer = co_await pending->future();
        WireGuardCubitState::Changes changes;
        if (answer.conflict) {
            changes.vpnConflict = runtime::TimedValue<VpnConflict>(*answer.conflict);
        } else if (answer.result != VpnProfileRequest::granted) {
            changes.error = answer.error;
            changes.vpnPermissionDeclined = runtime::TimedBool(true);
        }
        emit(state().copyWith(changes));
        const VpnProfileRequest result = answer.result;
        co_return result;
    }

    void answer(Answer a) { pending->complete(std::move(a)); }
    // Ends a request still waiting, so that no coroutine outlives the test.
    void finish() {
        if (pending && !pending->isCompleted()) {
            pending->complete(Answer{VpnProfileRequest::notAdded, QString(), std::nullopt});
        }
    }
    void publish(WireGuardCubitState s) { emit(std::move(s)); }

    int requests = 0;
    std::shared_ptr<runtime::Completer<Answer>> pending;
};

// A navigator whose `route` is built by `make` and every other route is a placeholder.
inline Navigator *navigatorWith(const QString &route, std::function<QWidget *()> make) {
    return new Navigator([route, make](const RouteSettings &settings) -> QWidget * {
        if (settings.name == route) {
            return make();
        }
        return new RoutePlaceholder(settings.name);
    });
}

} // namespace velmor::testing
