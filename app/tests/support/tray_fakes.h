// The tray and the window as the tray service and the usage ping see them: each call recorded,
// failures where the real ones fail (no tray, an icon that cannot be set, no window).

#pragma once

#include "runtime/errors.h"
#include "services/tray/tray_adapters.h"

#include <QStringList>

#include <algorithm>
#include <vector>

namespace velmor::testing {

class FakeTrayAdapter final : public TrayManagerAdapter {
public:
    void setIcon() override {
        calls << QStringLiteral("setIcon");
        if (!available) {
            throw runtime::StateError(QStringLiteral("the desktop has no system tray"));
        }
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
        for (auto *listener : std::vector(listeners)) {
            listener->onTrayIconMouseDown();
        }
    }
    void rightPress() {
        for (auto *listener : std::vector(listeners)) {
            listener->onTrayIconRightMouseDown();
        }
    }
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
    void destroy() override {
        calls << QStringLiteral("destroy");
        destroyed = true;
        visible = false;
    }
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
        if (!exists) {
            throw runtime::StateError(QStringLiteral("there is no window"));
        }
        return visible;
    }
    void addListener(WindowListener *listener) override { listeners.push_back(listener); }
    void removeListener(WindowListener *listener) override { std::erase(listeners, listener); }

    // The user closes the window: refused and reported while closing is prevented.
    void close() {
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

} // namespace velmor::testing
