// Reading 10,000 locations from the older list's JSON and building the location tree.
#include "repository/models/location_tree_builder.h"
#include "repository/models/server_location.h"

#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <malloc.h>
#include <sys/resource.h>

namespace {

// Spread over 120 × 8 = 960 country and city pairs, this gives each pair 10 or 11 locations.
constexpr int kLocations = 10000;

// 120 countries, 8 cities each, about ten servers per city, as the backend sends them.
QByteArray listText() {
    QJsonArray list;
    for (int i = 0; i < kLocations; ++i) {
        // The country changes with each record and the city only after a full round of countries:
        // i = 119 is country 119, city 0; i = 120 is country 0, city 1; i = 960 is back at country
        // 0, city 0.
        const int country = i % 120;
        const int city = (i / 120) % 8;
        list.append(QJsonObject{
            {"locname", QStringLiteral("wgc%1s%2").arg(country).arg(i)},
            {"loclabel", QStringLiteral("Country %1 - City %2 %3").arg(country).arg(city).arg(i % 13)},
            {"loclng", 13.4 + country},
            {"loclat", 52.5 - city},
            {"hostname", QStringLiteral("s%1.example.org").arg(i)},
            {"icon", QStringLiteral("https://cdn.example.org/flags/Country%1.svg").arg(country)},
            {"load", i % 100},
            {"ping", QJsonValue::Null},
            {"protocol", "wireguard"},
            {"region_code", QStringLiteral("c%1-city%2").arg(country).arg(city)},
        });
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

// Linux gives ru_maxrss in KiB, so one division by 1024 makes MiB. It is the high-water mark of
// the whole process and does not fall, so the input text counts too.
double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void readAndBuild(benchmark::State &state) {
    const QByteArray text = listText();
    std::size_t countries = 0;
    double heldMiB = 0; // heap in use while the records and the tree are alive
    for (auto _ : state) {
        state.PauseTiming();
        // Read with the clock stopped, since walking the heap statistics takes time that is not
        // part of the work measured.
        const std::size_t heapBefore = mallinfo2().uordblks;
        state.ResumeTiming();
        const QJsonArray array = QJsonDocument::fromJson(text).array();
        QList<velmor::ServerLocationPtr> servers;
        servers.reserve(array.size());
        for (const QJsonValue &value : array)
            servers.push_back(velmor::makeServerLocation(velmor::ServerLocation::fromJson(value.toObject())));
        const auto tree = velmor::LocationTreeBuilder().build(servers);
        countries = tree.size();
        state.PauseTiming();
        // Taken before the iteration's locals are destroyed, so the parsed array, the records and
        // the tree all count. Their destruction comes after the clock is started again and is
        // timed. The last iteration's value is the one reported.
        heldMiB = static_cast<double>(mallinfo2().uordblks - heapBefore) / (1024.0 * 1024.0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tree.data());
    }
    state.counters["countries"] = static_cast<double>(countries);
    state.counters["json_bytes"] = static_cast<double>(text.size());
    state.counters["peak_rss_mib"] = peakRssMiB();
    state.counters["held_mib"] = heldMiB;
}
BENCHMARK(readAndBuild)->Unit(benchmark::kMillisecond);

void buildOnly(benchmark::State &state) {
    // Parsing and record making happen once, before the loop, so the time is that of building, and
    // freeing, the tree from the same records.
    const QJsonArray array = QJsonDocument::fromJson(listText()).array();
    QList<velmor::ServerLocationPtr> servers;
    for (const QJsonValue &value : array)
        servers.push_back(velmor::makeServerLocation(velmor::ServerLocation::fromJson(value.toObject())));
    for (auto _ : state) {
        const auto tree = velmor::LocationTreeBuilder().build(servers);
        benchmark::DoNotOptimize(tree.data());
    }
}
BENCHMARK(buildOnly)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
