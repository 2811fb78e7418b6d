// The tray and the window as the tray service and the usage ping see them: each call recorded,
// failures where the real ones fail (no tray, an icon that cannot be set, no window).

#pragma once

#include "runtime/async.h"
#include "runtime/errors.h"
#include "services/tray/tray_adapters.h"

#include <QStringList>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace velmor::testing {

// These fakes keep their state in memory. The code under test calls the overridden methods, most
// of which append a name to `calls` and update public fields. A test sets the failure switches
// beforehand, reads the fields afterwards, and plays the desktop or the user through methods such
// as press() and close(), which call listeners synchronously. Listeners are raw pointers that the
// fakes do not own, so each must be removed before it is destroyed. FakeTrayPresence works
// differently: it shares one state with the functions it hands out.
class FakeTrayAdapter final : public TrayManagerAdapter {
public:
    void setIcon() override {
        calls << QStringLiteral("setIcon");
        // Tested before the counter, so an absent tray uses up none of failingIconSets. The call
        // is already recorded, so count("setIcon") includes failed attempts.
        if (!available) {
            throw runtime::StateError(QStringLiteral("the desktop has no system tray"));
        }
        // Counts down per refusal: with 2, the first two calls throw and the third sets `shown`.
        if (failingIconSets > 0) {
            --failingIconSets;
            throw runtime::StateError(QStringLiteral("the icon was refused"));
        }
        shown = true;
    }
    void setToolTip(const QString &text) override {
        calls << QStringLiteral("setToolTip");
        tooltip = text;
    }
    void setContextMenu(const QList<TrayMenuItem> &items) override {
        calls << QStringLiteral("setContextMenu");
        menu = items;
    }
    void popUpContextMenu() override { calls << QStringLiteral("popUpContextMenu"); }
    // Listeners and the failure switches survive, so a later setIcon() can show the tray again.
    void destroy() override {
        calls << QStringLiteral("destroy");
        shown = false;
        menu.clear();
        tooltip.clear();
    }
    bool isTrayAvailable() const override { return available; }
    void addListener(TrayListener *listener) override { listeners.push_back(listener); }
    void removeListener(TrayListener *listener) override { std::erase(listeners, listener); }

    // What the desktop would report.
    void press() {
        // Iterates over a copy, so a callback may add or remove listeners. One removed during the
        // round is still called, and must still be alive then.
        for (auto *listener : std::vector(listeners)) {
            listener->onTrayIconMouseDown();
        }
    }
    void rightPress() {
        for (auto *listener : std::vector(listeners)) {
            listener->onTrayIconRightMouseDown();
        }
    }
    // The key is passed on without a look at `menu`, so it need not belong to a current item.
    void click(const QString &key) {
        for (auto *listener : std::vector(listeners)) {
            listener->onTrayMenuItemClick(key);
        }
    }
    qsizetype count(const QString &call) const { return calls.count(call); }
    QStringList labels() const {
        QStringList shownLabels;
        for (const auto &item : menu) {
            shownLabels << (item.separator ? QStringLiteral("--") : item.label);
        }
        return shownLabels;
    }

    bool available = true;
    int failingIconSets = 0;
    bool shown = false;
    QString tooltip;
    QList<TrayMenuItem> menu;
    QStringList calls;
    std::vector<TrayListener *> listeners;
};

class FakeWindowAdapter final : public WindowManagerAdapter {
public:
    // Leaves `exists` alone: isVisible() then answers false instead of throwing.
    void destroy() override {
        calls << QStringLiteral("destroy");
        destroyed = true;
        visible = false;
    }
    // Notifies no listener; a test reports the focus itself with focus().
    void showAndFocus() override {
        calls << QStringLiteral("showAndFocus");
        visible = true;
    }
    void setPreventClose(bool prevent) override {
        calls << (prevent ? QStringLiteral("preventClose") : QStringLiteral("allowClose"));
        preventClose = prevent;
    }
    void hide() override {
        calls << QStringLiteral("hide");
        visible = false;
    }
    bool isVisible() const override {
        // Only this query depends on `exists`; the other methods work without a window.
        if (!exists) {
            throw runtime::StateError(QStringLiteral("there is no window"));
        }
        return visible;
    }
    void addListener(WindowListener *listener) override { listeners.push_back(listener); }
    void removeListener(WindowListener *listener) override { std::erase(listeners, listener); }

    // The user closes the window: refused and reported while closing is prevented.
    void close() {
        // A close that goes through tells no listener and leaves `destroyed` false. A prevented
        // one changes nothing here, so any hiding is up to the listeners.
        if (!preventClose) {
            calls << QStringLiteral("closed");
            visible = false;
            return;
        }
        for (auto *listener : std::vector(listeners)) {
            listener->onWindowClose();
        }
    }
    void minimize() {
        for (auto *listener : std::vector(listeners)) {
            listener->onWindowMinimize();
        }
    }
    void focus() {
        // Set before the callbacks, so a listener that asks isVisible() already gets true.
        visible = true;
        for (auto *listener : std::vector(listeners)) {
            listener->onWindowFocus();
        }
    }

    bool exists = true;
    bool visible = true;
    bool destroyed = false;
    bool preventClose = false;
    QStringList calls;
    std::vector<WindowListener *> listeners;
};

// The desktop's tray as the settings see it, in the real source's shape: a probe asked afresh
// and a watch that says "it may have changed" (a panel's tray coming or going) until its handle
// is released.
class FakeTrayPresence {
public:
    explicit FakeTrayPresence(bool available = false) : state_(std::make_shared<State>()) {
        state_->available = available;
    }

    std::function<runtime::Task<bool>()> probe() const {
        // Captures the state rather than `this`, so the function outlives the fake. The capture
        // sits in the function object, not in the coroutine, so that object must last until the
        // body has run.
        return [state = state_]() -> runtime::Task<bool> {
            ++state->probes;
            const bool available = state->available;
            co_return available;
        };
    }
    std::function<std::shared_ptr<void>(std::function<void()>)> watch() const {
        return [state = state_](std::function<void()> changed) -> std::shared_ptr<void> {
            // The returned handle is the sole owner of the callback and the list holds it weakly,
            // so dropping the last copy ends the watch.
            auto entry = std::make_shared<std::function<void()>>(std::move(changed));
            state->watchers.push_back(entry);
            return entry;
        };
    }

    // The tray comes or goes; every live watch hears of it.
    void set(bool available) {
        // Stored first, so a callback that probes reads the new value. Watches are told even when
        // the value is unchanged.
        state_->available = available;
        for (const auto &weak : std::vector(state_->watchers)) {
            // Locking keeps a callback alive while it runs, even if it releases its own handle. A
            // watch released earlier in the round is skipped.
            if (const auto changed = weak.lock()) {
                (*changed)();
            }
        }
    }
    // Live watches.
    int watching() const {
        // Expired entries stay in the list, so its size would be too high: three watches with one
        // released count as 2.
        return static_cast<int>(std::count_if(state_->watchers.begin(), state_->watchers.end(),
                                              [](const auto &weak) { return !weak.expired(); }));
    }
    int probes() const { return state_->probes; }

private:
    struct State {
        bool available = false;
        int probes = 0;
        std::vector<std::weak_ptr<std::function<void()>>> watchers;
    };
    std::shared_ptr<State> state_;
};

} // namespace velmor::testing
