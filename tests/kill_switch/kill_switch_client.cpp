// Drives the connection engine headless in the lab's client namespace, one command at a time, so
// that a shell test can look at the namespace between the steps. Signs in and starts the engine,
// prints "READY", then reads lines "ID COMMAND [ARG]" from stdin and answers each with one line
// "REPLY ID OK|FAIL STATE" once the engine's work for it has ended. Every published state is
// printed as well. The event loop runs between commands, so the engine's timers keep working.
//
// Commands: connect, disconnect [SECONDS], switch LOCATION, kill-switch on|off, allow-local
// on|off, await-connected SECONDS, resume, state, quit. "disconnect SECONDS" fails unless the
// engine shows disconnected within that long of the press, whatever its own stop step made of it,
// and prints "disconnected N ms after the press"; "await-connected" waits that long for a settled
// connection. "resume" tells the engine that the window came back to the front, as the host
// program does; the status read that follows is not awaited. "switch" asks for another location as
// the user's pick in the servers list does; its reply adds the connected location and the peer's
// endpoint, and it fails when any state on the way showed disconnected. "settle LOCATION" asks the
// same and only waits until the engine has settled, wherever that is (the reply names the location
// and the error shown). Usage: kill_switch_client EMAIL PASSWORD LOCATION
#include "lab_engine.h"
#include "services/app_lifecycle.h"

#include <QCoreApplication>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

using namespace velmor;

namespace {

// Lines from stdin without blocking the event loop.
class CommandInput {
public:
    // Reads what is there; true once a whole line (or the end) is buffered.
    bool ready() {
        if (buffer_.find('\n') != std::string::npos || ended_) {
            return true;
        }
        pollfd fd{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
        if (::poll(&fd, 1, 0) <= 0) {
            return false;
        }
        char chunk[512];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ended_ = true;
        }
        return buffer_.find('\n') != std::string::npos || ended_;
    }

    // The next line; none at the end of the input.
    std::optional<std::string> take() {
        const auto end = buffer_.find('\n');
        if (end == std::string::npos) {
            return std::nullopt;
        }
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
    }

private:
    std::string buffer_;
    bool ended_ = false;
};

std::optional<bool> onOff(const std::string &word) {
    if (word == "on") {
        return true;
    }
    if (word == "off") {
        return false;
    }
    return std::nullopt;
}

// Where the engine is connected to, and through which endpoint.
std::string whereText(const WireGuardCubitState &state) {
    std::string text = " location=" + state.connectedServerLocName.value_or(QStringLiteral("-")).toStdString();
    if (state.serverDetails && state.serverDetails->peer && state.serverDetails->peer->endpoint) {
        text += " endpoint=" + state.serverDetails->peer->endpoint->toStdString();
    }
    return text;
}

// Asks for another location while connected and waits until the attempt for it has ended. With
// anywhere, where it ended is the caller's to judge.
std::string switchLocation(lab::LabEngine &engine, const QString &location, bool anywhere = false) {
    WireGuardCubit &cubit = engine.cubit();
    const auto &state = cubit.state();
    if (state.connectionState != VpnConnectionState::connected) {
        return "not connected before the switch";
    }
    // Every state the engine publishes from here on, in order.
    bool begun = false;
    int disconnectedStates = 0;
    const runtime::Subscription watch = cubit.listen([&](const WireGuardCubitState &next) {
        if (next.selectedServerLocName == location && next.connectionState != VpnConnectionState::connected) {
            begun = true;
        }
        if (next.connectionState == VpnConnectionState::disconnected) {
            ++disconnectedStates;
        }
    });
    cubit.onServerSelected(location, WireGuardCubit::SelectionOptions{.userStarted = true});
    const auto ended = [&] {
        return begun && !state.isReconnecting &&
               (state.connectionState == VpnConnectionState::connected ||
                state.connectionState == VpnConnectionState::disconnected);
    };
    // A switch to a server that does not answer settles within its attempt's budget and the
    // settling after it.
    testing::DriveOptions limit = lab::kReal;
    limit.realLimit = std::chrono::seconds(anywhere ? 180 : 120);
    if (!testing::driveUntil(ended, limit)) {
        throw testing::DriveTimeout();
    }
    engine.settle();
    if (anywhere) {
        return "";
    }
    if (disconnectedStates > 0) {
        return "a state showed disconnected during the switch";
    }
    if (state.connectionState != VpnConnectionState::connected || state.connectedServerLocName != location) {
        return "not connected at the new location";
    }
    return state.errorText().isEmpty() ? "" : "an error was shown";
}

// The seconds of a bound, none when the word is not a whole number from 1 to 600.
std::optional<int> seconds(const std::string &word) {
    try {
        std::size_t used = 0;
        const int value = std::stoi(word, &used);
        if (used == word.size() && value >= 1 && value <= 600) {
            return value;
        }
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

// Drives the engine until `done` holds, for at most `within` seconds of real time.
bool within(int limitSeconds, const std::function<bool()> &done) {
    testing::DriveOptions limit = lab::kReal;
    limit.realLimit = std::chrono::seconds(limitSeconds);
    return testing::driveUntil(done, limit);
}

// Presses Disconnect and waits until the engine shows disconnected, at most `limitSeconds`.
std::string disconnectWithin(lab::LabEngine &engine, int limitSeconds) {
    WireGuardCubit &cubit = engine.cubit();
    const auto &state = cubit.state();
    const auto pressed = std::chrono::steady_clock::now();
    testing::Started<void> press(cubit.onDisconnectPressed());
    const bool shown = within(limitSeconds, [&] { return state.connectionState == VpnConnectionState::disconnected; });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed);
    if (!shown) {
        return "not disconnected within " + std::to_string(limitSeconds) + " s";
    }
    std::cout << "disconnected " << took.count() << " ms after the press" << std::endl;
    if (!within(limitSeconds, [&press] { return press.done(); })) {
        return "the disconnect did not end";
    }
    engine.settle();
    return state.connectionState == VpnConnectionState::disconnected ? "" : "not disconnected";
}

// Runs one command; the text says why it failed, empty when it did what it asked for.
std::string execute(lab::LabEngine &engine, const std::string &command, const std::string &argument) {
    WireGuardCubit &cubit = engine.cubit();
    const auto &state = cubit.state();
    if (command == "switch") {
        if (argument.empty()) {
            return "expected a location";
        }
        return switchLocation(engine, QString::fromStdString(argument));
    }
    if (command == "settle") {
        if (argument.empty()) {
            return "expected a location";
        }
        return switchLocation(engine, QString::fromStdString(argument), true);
    }
    if (command == "connect") {
        engine.run(cubit.onConnectPressed());
        return state.connectionState == VpnConnectionState::connected ? "" : "not connected";
    }
    if (command == "disconnect") {
        if (!argument.empty()) {
            const auto limit = seconds(argument);
            return limit ? disconnectWithin(engine, *limit) : "expected a number of seconds";
        }
        engine.run(cubit.onDisconnectPressed());
        return state.connectionState == VpnConnectionState::disconnected ? "" : "not disconnected";
    }
    if (command == "await-connected") {
        const auto limit = seconds(argument);
        if (!limit) {
            return "expected a number of seconds";
        }
        const bool connected = within(*limit, [&state] {
            return state.connectionState == VpnConnectionState::connected && !state.isReconnecting;
        });
        return connected ? "" : "not connected within " + argument + " s";
    }
    if (command == "kill-switch" || command == "allow-local") {
        const auto on = onOff(argument);
        if (!on) {
            return "expected on or off";
        }
        if (command == "kill-switch") {
            engine.run(cubit.toggleKillSwitch(*on));
            if (state.killSwitchEnabled != *on) {
                return "the kill switch did not change";
            }
        } else {
            engine.run(cubit.toggleAllowLocalNetwork(*on));
            if (state.allowLocalNetwork != *on) {
                return "the local-network setting did not change";
            }
        }
        return state.errorText().isEmpty() ? "" : "an error was shown";
    }
    if (command == "resume") {
        cubit.didChangeAppLifecycleState(AppLifecycleState::resumed);
        return "";
    }
    if (command == "state") {
        return "";
    }
    return "unknown command";
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::cerr << "usage: kill_switch_client EMAIL PASSWORD LOCATION < commands\n";
        return 2;
    }
    try {
        lab::LabEngine engine(args[1], args[2], args[3]);
        std::cout << "READY " << lab::stateText(engine.cubit().state()) << std::endl;
        CommandInput input;
        // The shell test sends its next command within this; longer means it is gone.
        testing::DriveOptions idle = lab::kReal;
        idle.realLimit = std::chrono::seconds(300);
        while (true) {
            if (!testing::driveUntil([&input] { return input.ready(); }, idle)) {
                std::cerr << "FAIL: no command for " << idle.realLimit.count() / 1000 << " s\n";
                return 1;
            }
            const auto line = input.take();
            if (!line) {
                std::cerr << "FAIL: the commands ended without quit\n";
                return 1;
            }
            std::istringstream words(*line);
            std::string id;
            std::string command;
            std::string argument;
            words >> id >> command >> argument;
            if (command == "quit") {
                engine.close();
                std::cout << "REPLY " << id << " OK" << std::endl;
                return 0;
            }
            std::string failure;
            try {
                failure = execute(engine, command, argument);
            } catch (...) {
                failure = runtime::describeException(std::current_exception()).toStdString();
            }
            std::cout << "REPLY " << id << (failure.empty() ? " OK " : " FAIL " + failure + ": ")
                      << lab::stateText(engine.cubit().state()) << whereText(engine.cubit().state()) << std::endl;
        }
    } catch (...) {
        std::cerr << "FAIL: " << runtime::describeException(std::current_exception()).toStdString() << "\n";
        return 1;
    }
}
