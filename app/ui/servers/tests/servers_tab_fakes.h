#pragma once

// The servers tab over state holders that a test publishes into, with the commands it sends
// recorded.

#include "runtime/completer.h"
#include "runtime/state_holder.h"
#include "ui/servers/servers_tab.h"

#include <QStringList>

#include <memory>
#include <vector>

namespace velmor::testing {

template<typename S>
class PublishingHolder final : public runtime::StateHolder<S> {
public:
    PublishingHolder() : runtime::StateHolder<S>(S{}) {}
    void publish(S state) { this->emit(std::move(state)); }
};

inline runtime::Task<void> awaitRefresh(runtime::Future<void> done) {
    co_await done;
}

struct TabSources {
    std::shared_ptr<PublishingHolder<ServersUiState>> catalogue = std::make_shared<PublishingHolder<ServersUiState>>();
    std::shared_ptr<PublishingHolder<WireGuardCubitState>> engine =
        std::make_shared<PublishingHolder<WireGuardCubitState>>();
    // "refresh", "search:<text>", "favorite:<id>", "select:<id>", in order.
    QStringList commands;
    // The latest refresh ends when the test completes it; finish() ends all of them.
    std::shared_ptr<runtime::Completer<void>> refresh;
    std::vector<std::shared_ptr<runtime::Completer<void>>> refreshes;

    void finish() {
        for (const auto &pending : refreshes) {
            pending->complete();
        }
    }

    ServersTab::Sources sources() {
        ServersTab::Sources s;
        s.catalogue = catalogue;
        s.engine = engine;
        s.refreshServers = [this] {
            commands << QStringLiteral("refresh");
            refresh = std::make_shared<runtime::Completer<void>>();
            refreshes.push_back(refresh);
            return awaitRefresh(refresh->future());
        };
        s.setSearchQuery = [this](const QString &text) { commands << QStringLiteral("search:") + text; };
        s.toggleFavorite = [this](const QString &id) { commands << QStringLiteral("favorite:") + id; };
        s.selectServer = [this](const QString &id) { commands << QStringLiteral("select:") + id; };
        return s;
    }
};

} // namespace velmor::testing
