// The servers tab with 10,000 locations in the catalogue's view model, loaded through the real
// catalogue (the older list refused by a loopback backend, the versioned list answered by a fake): the tab's first
// frame (made, laid out and painted) and one typed search keystroke (the catalogue filters, the tab redraws). Run by
// hand:
//   QT_QPA_PLATFORM=offscreen build/test/app/servers_tab_benchmark
#include "api/core/api.h"
#include "api/core/api_client.h"
#include "catalogue_fakes.h"
#include "config/app_environment.h"
#include "core/viewmodels/servers_viewmodel.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "support/fake_stores.h"
#include "support/real_io.h"
#include "testing/loopback_server.h"
#include "ui/servers/servers_tab.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include "ui/common/server_filters.h"

namespace {

using namespace velmor;

constexpr int kLocations = 10000;

// 120 countries, 8 cities each, about ten servers per city, as the backend sends them.
QList<ServerLocation> listOfLocations() {
    QJsonArray list;
    for (int i = 0; i < kLocations; ++i) {
        const int country = i % 120;
        const int city = (i / 120) % 8;
        list.append(QJsonObject{
            {"locname", QStringLiteral("wgc%1s%2").arg(country).arg(i)},
            {"loclabel", QStringLiteral("Country %1 - City %2 %3").arg(country).arg(city).arg(i % 13)},
            {"hostname", QStringLiteral("s%1.example.org").arg(i)},
            {"load", i % 100},
            {"protocol", "wireguard"},
        });
    }
    QList<ServerLocation> locations;
    for (const QJsonValue &value : list) {
        locations.push_back(ServerLocation::fromJson(value.toObject()));
    }
    return locations;
}

// The catalogue of one session with the list loaded, and its tab's sources.
struct Catalogue {
    runtime::VirtualScheduler scheduler;
    runtime::ScopedScheduler installed{scheduler};
    testing::FakePreferenceStore prefs;
    testing::FakeSecureStore secure;
    testing::LoopbackServer server;
    testing::FakeLatencyPlatform plugin;
    wireguard_plugin::ScopedWireguardPluginPlatform installedPlugin{plugin};
    std::shared_ptr<testing::FakeEngineStates> engine = std::make_shared<testing::FakeEngineStates>();
    std::shared_ptr<testing::FakeVpnService> vpnService = std::make_shared<testing::FakeVpnService>();
    std::shared_ptr<Api> api;
    std::shared_ptr<ServersCubit> cubit;
    std::shared_ptr<ServersViewModel> viewModel;

    Catalogue() {
        AppEnvironment::select(AppEnvironment::production());
        server.respond("/api/authentication/locations-new", 500);
        vpnService->servers = listOfLocations();
        api = std::make_shared<Api>(nullptr, QString::fromStdString(server.baseUrl()));
        cubit = std::make_shared<ServersCubit>(ServersCubit::Dependencies{api, {}, engine, vpnService, {}});
        viewModel = std::make_shared<ServersViewModel>(cubit, [] { return std::optional<QString>(); });
        testing::runToEnd(viewModel->refreshServers(), testing::kRealIo);
        settle();
    }
    ~Catalogue() {
        viewModel->close();
        cubit->close();
        // Lets what is still scheduled end before the scheduler goes.
        for (int step = 0; step < 10000 && scheduler.advanceToNext(); ++step) {
        }
        testing::flush();
    }
    void settle() {
        testing::driveUntil([this] { return scheduler.pending() == 0; }, testing::kRealIo);
    }

    ServersTab::Sources sources() {
        return ServersTab::Sources::over(viewModel, engine, [](const QString &) {});
    }
};

Catalogue *catalogue = nullptr;

void firstFrame(benchmark::State &state) {
    for (auto _ : state) {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        window.resize(1280, 720);
        layout->addWidget(new ServersTab(catalogue->sources()));
        window.show();
        QCoreApplication::processEvents();
        window.repaint();
        state.PauseTiming();
        window.close();
        state.ResumeTiming();
    }
    state.counters["rows"] = double(catalogue->viewModel->state().servers.size());
}
BENCHMARK(firstFrame)->Unit(benchmark::kMillisecond)->Iterations(20);

void searchKeystroke(benchmark::State &state) {
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    window.resize(1280, 720);
    auto *tab = new ServersTab(catalogue->sources());
    layout->addWidget(tab);
    window.show();
    QCoreApplication::processEvents();
    QLineEdit *field = tab->searchBar()->field();
    field->setFocus();
    // Types "city 3" and erases it again, one key at a time: narrow and wide results alike.
    const QString word = QStringLiteral("city 3");
    int typed = 0;
    bool erasing = false;
    for (auto _ : state) {
        if (!erasing) {
            QTest::keyClick(field, word.at(typed).toLatin1());
            erasing = ++typed == word.size();
        } else {
            QTest::keyClick(field, Qt::Key_Backspace);
            erasing = --typed > 0;
        }
        // The catalogue's state reaches the tab on a later turn of the loop.
        testing::flush();
        window.repaint();
    }
    state.counters["rows"] = double(catalogue->viewModel->state().servers.size());
    field->clear();
    catalogue->settle();
}
BENCHMARK(searchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(120);

// The tab's own share of a keystroke: the states the catalogue published for each prefix of the
// typed word, handed to a tab in turn, without the catalogue's filtering.
class Replay final : public runtime::StateHolder<ServersUiState> {
public:
    explicit Replay(ServersUiState first) : StateHolder(std::move(first)) {}
    void publish(ServersUiState state) { emit(std::move(state)); }
};

void tabRedrawPerKeystroke(benchmark::State &state) {
    std::vector<ServersUiState> states;
    const QString word = QStringLiteral("city 3");
    for (int typed = 0; typed <= word.size(); ++typed) {
        catalogue->viewModel->setSearchQuery(word.left(typed));
        catalogue->settle();
        states.push_back(catalogue->viewModel->state());
    }
    catalogue->viewModel->setSearchQuery(QString());
    catalogue->settle();
    auto replay = std::make_shared<Replay>(states.front());
    ServersTab::Sources sources = catalogue->sources();
    sources.catalogue = replay;
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    window.resize(1280, 720);
    layout->addWidget(new ServersTab(sources));
    window.show();
    QCoreApplication::processEvents();
    // Forth and back through the prefixes, as typing and erasing the word.
    std::size_t step = 0;
    for (auto _ : state) {
        const std::size_t period = 2 * (states.size() - 1);
        const std::size_t at = step % period;
        replay->publish(states[at < states.size() ? at : period - at]);
        ++step;
        testing::flush();
        window.repaint();
    }
}
BENCHMARK(tabRedrawPerKeystroke)->Unit(benchmark::kMillisecond)->Iterations(120);

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    design::setMotionEnabled(false);
    design::applyTheme(false);
    benchmark::Initialize(&argc, argv);
    Catalogue loaded;
    catalogue = &loaded;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
