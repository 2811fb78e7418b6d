// The connection engine as the lab's headless clients drive it: signed in with a seeded account,
// a location selected, the engine started, every published state printed; closed as the app does
// at exit.
#pragma once

#include "api/core/api.h"
#include "api/core/api_client.h"
#include "blocs/wire_guard/wire_guard_cubit.h"
#include "config/app_environment.h"
#include "config/settings.h"
#include "runtime/liveness.h"
#include "testing/test_driver.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <type_traits>

namespace velmor::lab {

// Real time with a ceiling, so a stuck step fails the run instead of hanging it.
inline const testing::DriveOptions kReal{.autoAdvance = false, .realLimit = std::chrono::seconds(120)};

// One line: the connection state and the flags and texts a lab test looks at.
inline std::string stateText(const WireGuardCubitState &state) {
    std::string text = vpnConnectionStateText(state.connectionState).toStdString();
    if (state.killSwitchEnabled) {
        text += " kill-switch";
    }
    if (state.allowLocalNetwork) {
        text += " allow-local";
    }
    if (state.killSwitchBlocking) {
        text += " blocking";
    }
    if (state.isReconnecting) {
        text += " reconnecting";
    }
    if (state.protectionLifted) {
        text += " lifted";
    }
    if (!state.errorText().isEmpty()) {
        text += " error=" + state.errorText().toStdString();
    }
    if (state.myIp) {
        text += " ip=" + state.myIp->toStdString();
    }
    return text;
}

inline void printState(const WireGuardCubitState &state) {
    std::cout << "state: " << stateText(state) << std::endl;
}

class LabEngine {
public:
    // Signs in, selects `location` and starts the engine; throws what a step threw.
    LabEngine(const QString &email, const QString &password, const QString &location) {
        AppEnvironment::select(AppEnvironment::production());
        api_ = std::make_shared<Api>();
        testing::runToEnd(api_->settings()->saveSignInData(testing::runToEnd(api_->signIn(email, password), kReal)),
                          kReal);
        testing::runToEnd(api_->settings()->saveLastSelectedVpnServer(location), kReal);
        cubit_ =
            std::make_unique<WireGuardCubit>(WireGuardCubit::Dependencies{.settings = api_->settings(), .api = api_});
        printing_ = cubit_->listen(printState);
        testing::runToEnd(cubit_->deferredInitialize(), kReal);
    }

    LabEngine(const LabEngine &) = delete;
    LabEngine &operator=(const LabEngine &) = delete;

    WireGuardCubit &cubit() { return *cubit_; }

    // Runs `task` to its end in real time, then lets the work it left running settle (a
    // kill-switch restart after an accepted connection is not awaited by the connect).
    template<typename T>
    T run(runtime::Task<T> task) {
        if constexpr (std::is_void_v<T>) {
            testing::runToEnd(std::move(task), kReal);
            settle();
        } else {
            T value = testing::runToEnd(std::move(task), kReal);
            settle();
            return value;
        }
    }

    // Waits until the state is connected or disconnected and no restart is under way.
    void settle() {
        const auto settled = [this] {
            const auto &state = cubit_->state();
            return !state.isReconnecting && (state.connectionState == VpnConnectionState::connected ||
                                             state.connectionState == VpnConnectionState::disconnected);
        };
        if (!testing::driveUntil(settled, kReal)) {
            throw testing::DriveTimeout();
        }
        testing::flush(kReal);
    }

    // Closes the engine and the backend client and lets pending settings writes finish.
    void close() {
        printing_.cancel();
        cubit_->close();
        cubit_.reset();
        testing::runToEnd(Settings::drainWrites(), kReal);
        api_->dispose();
        ApiClient::reset();
        testing::flush(kReal);
    }

private:
    std::shared_ptr<Api> api_;
    std::unique_ptr<WireGuardCubit> cubit_;
    runtime::Subscription printing_;
};

} // namespace velmor::lab
