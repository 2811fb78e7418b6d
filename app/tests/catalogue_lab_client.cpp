// Loads the server catalogue from the lab's backend the way the client does after a sign-in:
// a prefetch that the first refresh takes over, then a refresh of its own. With --probe it
// also waits for the latency probes to measure every server through the VPN service.
//
// Usage: catalogue_lab_client API-URL EMAIL PASSWORD NAME[,NAME...] [--probe]
// Prints one line per server; exits 0 when the list holds exactly the expected names (and,
// with --probe, every server got a latency).
#include "api/core/api.h"
#include "api/core/api_client.h"
#include "blocs/servers/servers_cubit.h"
#include "config/app_environment.h"
#include "config/settings.h"
#include "services/ping_service.h"
#include "testing/test_driver.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <iostream>

namespace {

using namespace velmor;

// The lab has no engine running: the VPN is down, natively too.
class DirectPath final : public runtime::StateHolder<WireGuardCubitState> {
public:
    DirectPath() : StateHolder(directState()) {}
    static WireGuardCubitState directState() {
        WireGuardCubitState state;
        state.nativeDisconnected = true;
        return state;
    }
};

QStringList namesOf(const ServersCubitState &state) {
    QStringList names;
    for (const auto &server : state.servers.value_or(QList<ServerLocationPtr>{}))
        names << server->locName.value_or("-");
    return names;
}

void print(const ServersCubitState &state) {
    for (const auto &server : state.servers.value_or(QList<ServerLocationPtr>{})) {
        std::cout << "  " << server->locName.value_or("-").toStdString() << " "
                  << server->hostName.value_or("-").toStdString()
                  << " ping=" << (server->ping ? std::to_string(*server->ping) : std::string("-")) << "\n";
    }
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5) {
        std::cerr << "usage: catalogue_lab_client API-URL EMAIL PASSWORD NAME[,NAME...] [--probe]\n";
        return 2;
    }
    const bool probe = args.contains(QStringLiteral("--probe"));
    QStringList expected = args[4].split(QLatin1Char(','), Qt::SkipEmptyParts);
    expected.sort();
    const testing::DriveOptions real{.realLimit = std::chrono::seconds(30)};

    try {
        AppEnvironment::select(AppEnvironment::production());
        auto api = std::make_shared<Api>(nullptr, args[1]);
        const SignInResponse signIn = testing::runToEnd(api->signIn(args[2], args[3]), real);
        testing::runToEnd(api->settings()->saveSignInData(signIn), real);
        ServersCubit::startPrefetch(api);

        auto cubit = std::make_shared<ServersCubit>(
            ServersCubit::Dependencies{api, {}, std::make_shared<DirectPath>(), nullptr, {}});
        for (const char *round : {"prefetched", "refreshed"}) {
            testing::runToEnd(cubit->refreshServers(), real);
            QStringList names = namesOf(cubit->state());
            names.sort();
            std::cout << round << ": " << names.join(' ').toStdString() << "\n";
            if (cubit->state().error && cubit->state().error->isNotEmpty())
                std::cout << "error: " << cubit->state().error->value().toStdString() << "\n";
            if (names != expected) {
                std::cerr << "FAIL: expected " << expected.join(' ').toStdString() << "\n";
                return 1;
            }
        }
        if (probe) {
            const auto allMeasured = [&cubit] {
                const auto &servers = cubit->state().servers;
                return servers && std::all_of(servers->begin(), servers->end(),
                                              [](const ServerLocationPtr &s) { return s->ping.has_value(); });
            };
            // A loaded machine may lose every sample of a server in one run; the next refresh
            // probes only what the cache still lacks.
            bool measured = false;
            for (int run = 0; run < 3 && !measured; ++run) {
                if (run > 0) {
                    std::cout << "probe run " << run + 1 << "\n";
                    testing::runToEnd(cubit->refreshServers(), real);
                }
                measured = testing::driveUntil(allMeasured, {.realLimit = std::chrono::seconds(10)});
            }
            print(cubit->state());
            if (!measured) {
                std::cerr << "FAIL: not every server got a latency\n";
                return 1;
            }
        } else {
            print(cubit->state());
        }
        // Its probe runs end with it; the samples under way still come back before the exit.
        cubit->close();
        if (!testing::driveUntil([] { return PingService::probesInFlight() == 0; },
                                 {.realLimit = std::chrono::seconds(15)})) {
            std::cerr << "FAIL: latency probes still run after the catalogue closed\n";
            return 1;
        }
        testing::runToEnd(Settings::drainWrites(), real);
    } catch (...) {
        std::cerr << "FAIL: " << runtime::describeException(std::current_exception()).toStdString() << "\n";
        return 1;
    }
    return 0;
}
