// What a window manager and a person's eyes would do on the harness's bare X server:
//
//   x11_tool screenshot FILE.png   the whole screen to a PNG; prints "WIDTHxHEIGHT colours N"
//                                  (N distinct colours, counted up to 256)
//   x11_tool close PID             asks each shown top-level window of process PID to close, as a
//                                  window manager's close button does (WM_DELETE_WINDOW)
//   x11_tool unfocus               takes the keyboard focus from every window
//   x11_tool focus-pid             prints the process owning the window with the keyboard focus,
//                                  or "none"
//   x11_tool shown PID             prints how many top-level windows of process PID are shown
//   x11_tool minimise PID          iconifies each shown top-level window of process PID, as a
//                                  window manager's minimise button does
//   x11_tool menu-keys PID [KEY...] presses keys (up, down, return) in the pop-up menu process
//                                  PID shows (with none, only whether it shows); assistive
//                                  technology does not list pop-ups
//   x11_tool keys PID KEY...       presses keys (tab, shift+tab, return, enter, space, escape) in
//                                  the window of process PID that has the keyboard focus, as the
//                                  keyboard would
//   x11_tool tray                  exits 0 when a system tray runs on the screen
//   x11_tool in-tray PID           exits 0 when process PID has an icon in the system tray
//   x11_tool click-tray PID        a left click on the icon process PID has in the system tray
//                                  (its window embedded in the tray's)
// Exits 0 on success, 1 on failure (no display, no such window), 2 on wrong usage.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: x11_tool screenshot FILE.png | close PID | unfocus | focus-pid | shown PID | minimise PID |"
               " menu-keys PID [KEY...] | keys PID KEY... | tray | in-tray PID | click-tray PID\n",
               stderr);
    return 2;
}

int screenshot(int argc, char **argv, const char *file) {
    QGuiApplication app(argc, argv);
    QScreen *screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        std::fputs("x11_tool: no screen\n", stderr);
        return 1;
    }
    const QImage image = screen->grabWindow(0).toImage();
    if (image.isNull() || !image.save(QString::fromLocal8Bit(file), "PNG")) {
        std::fprintf(stderr, "x11_tool: could not grab the screen into %s\n", file);
        return 1;
    }
    QSet<QRgb> colours;
    for (int y = 0; y < image.height() && colours.size() < 256; ++y) {
        for (int x = 0; x < image.width() && colours.size() < 256; ++x) {
            colours.insert(image.pixel(x, y));
        }
    }
    std::printf("%dx%d colours %lld\n", image.width(), image.height(), static_cast<long long>(colours.size()));
    return 0;
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template<typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class XServer {
public:
    XServer() : connection_(xcb_connect(nullptr, &screenNumber_)) {}
    ~XServer() { xcb_disconnect(connection_); }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    bool ok() const { return xcb_connection_has_error(connection_) == 0 && root() != XCB_NONE; }
    xcb_connection_t *connection() const { return connection_; }

    xcb_window_t root() const {
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screenNumber_ && it.rem > 0; ++i) {
            xcb_screen_next(&it);
        }
        return it.rem > 0 ? it.data->root : XCB_NONE;
    }

    xcb_atom_t atom(const char *name) const {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    std::vector<xcb_window_t> children(xcb_window_t window) const {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!tree) {
            return {};
        }
        const xcb_window_t *first = xcb_query_tree_children(tree.get());
        return {first, first + xcb_query_tree_children_length(tree.get())};
    }

    xcb_window_t parent(xcb_window_t window) const {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        return tree ? tree->parent : XCB_NONE;
    }

    bool shown(xcb_window_t window) const {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // The _NET_WM_PID the toolkit set on a top-level window.
    std::optional<uint32_t> pidOf(xcb_window_t window) const {
        Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
            nullptr));
        if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) < 4) {
            return std::nullopt;
        }
        return *static_cast<const uint32_t *>(xcb_get_property_value(property.get()));
    }

    // The server's time now, as a window manager stamps its events: a toolkit takes two clicks
    // stamped alike for a double click.
    xcb_timestamp_t now() const {
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection_, root(), XCB_CW_EVENT_MASK, &mask);
        xcb_change_property(connection_, XCB_PROP_MODE_APPEND, root(), atom("_VELMOR_X11_TOOL_TIME"), XCB_ATOM_STRING,
                            8, 0, nullptr);
        xcb_flush(connection_);
        while (xcb_generic_event_t *event = xcb_wait_for_event(connection_)) {
            const bool stamp = (event->response_type & ~0x80) == XCB_PROPERTY_NOTIFY;
            const xcb_timestamp_t time = stamp ? reinterpret_cast<xcb_property_notify_event_t *>(event)->time : 0;
            std::free(event);
            if (stamp) {
                return time;
            }
        }
        return XCB_CURRENT_TIME;
    }

    // Waits until the server has handled every request sent so far.
    void sync() const {
        Reply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

private:
    int screenNumber_ = 0;
    xcb_connection_t *connection_;
};

std::vector<xcb_window_t> shownTopLevels(const XServer &display, uint32_t pid) {
    std::vector<xcb_window_t> windows;
    for (const xcb_window_t window : display.children(display.root())) {
        if (display.shown(window) && display.pidOf(window) == pid) {
            windows.push_back(window);
        }
    }
    return windows;
}

int closeWindows(const XServer &display, uint32_t pid) {
    const xcb_atom_t protocols = display.atom("WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = display.atom("WM_DELETE_WINDOW");
    const auto windows = shownTopLevels(display, pid);
    for (const xcb_window_t window : windows) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = protocols;
        event.data.data32[0] = deleteWindow;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(display.connection(), 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&event));
    }
    display.sync();
    if (windows.empty()) {
        std::fprintf(stderr, "x11_tool: process %u shows no window\n", pid);
        return 1;
    }
    std::printf("asked %zu window(s) to close\n", windows.size());
    return 0;
}

// What a window manager does to iconify a window: WM_STATE says iconic, the window is unmapped.
int minimiseWindows(const XServer &display, uint32_t pid) {
    const auto windows = shownTopLevels(display, pid);
    const xcb_atom_t wmState = display.atom("WM_STATE");
    for (const xcb_window_t window : windows) {
        const uint32_t iconic[] = {3, XCB_NONE};
        xcb_change_property(display.connection(), XCB_PROP_MODE_REPLACE, window, wmState, wmState, 32, 2, iconic);
        xcb_unmap_window(display.connection(), window);
    }
    display.sync();
    if (windows.empty()) {
        std::fprintf(stderr, "x11_tool: process %u shows no window\n", pid);
        return 1;
    }
    return 0;
}

// The tray embeds the icon's window in one of its own: a window of the process below another
// program's window, wherever in the tree.
std::optional<xcb_window_t> trayIcon(const XServer &display, uint32_t pid) {
    std::vector<xcb_window_t> pending = display.children(display.root());
    while (!pending.empty()) {
        const xcb_window_t window = pending.back();
        pending.pop_back();
        const xcb_window_t parent = display.parent(window);
        if (parent != display.root() && display.pidOf(window) == pid && display.pidOf(parent) != pid &&
            display.shown(window)) {
            return window;
        }
        const auto below = display.children(window);
        pending.insert(pending.end(), below.begin(), below.end());
    }
    return std::nullopt;
}

int clickTrayIcon(const XServer &display, uint32_t pid) {
    const auto icon = trayIcon(display, pid);
    if (!icon) {
        std::fprintf(stderr, "x11_tool: process %u has no icon in a tray\n", pid);
        return 1;
    }
    const xcb_timestamp_t time = display.now();
    for (const uint8_t type : {uint8_t(XCB_BUTTON_PRESS), uint8_t(XCB_BUTTON_RELEASE)}) {
        xcb_button_press_event_t event{};
        event.response_type = type;
        event.detail = 1;
        event.time = time;
        event.root = display.root();
        event.event = *icon;
        event.child = XCB_NONE;
        event.event_x = 4;
        event.event_y = 4;
        event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
        event.same_screen = 1;
        xcb_send_event(display.connection(), 0, *icon, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    }
    display.sync();
    return 0;
}

// The first key code that gives `keysym` without modifiers.
std::optional<xcb_keycode_t> keycodeOf(const XServer &display, xcb_keysym_t keysym) {
    const xcb_setup_t *setup = xcb_get_setup(display.connection());
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        display.connection(), xcb_get_keyboard_mapping(display.connection(), setup->min_keycode, uint8_t(count)),
        nullptr));
    if (!mapping) {
        return std::nullopt;
    }
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perCode = mapping->keysyms_per_keycode;
    for (int code = 0; code < count; ++code) {
        if (syms[code * perCode] == keysym) {
            return xcb_keycode_t(setup->min_keycode + code);
        }
    }
    return std::nullopt;
}

// Sends a press and a release of the key `code` (with the modifier `state`) to `window`.
void sendKey(const XServer &display, xcb_window_t window, xcb_keycode_t code, uint16_t state) {
    const xcb_timestamp_t time = display.now();
    for (const uint8_t type : {uint8_t(XCB_KEY_PRESS), uint8_t(XCB_KEY_RELEASE)}) {
        xcb_key_press_event_t event{};
        event.response_type = type;
        event.detail = code;
        event.time = time;
        event.root = display.root();
        event.event = window;
        event.child = XCB_NONE;
        event.state = state;
        event.same_screen = 1;
        xcb_send_event(display.connection(), 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&event));
    }
}

int menuKeys(const XServer &display, uint32_t pid, const std::vector<std::string> &keys) {
    std::optional<xcb_window_t> menu;
    for (const xcb_window_t window : shownTopLevels(display, pid)) {
        Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            display.connection(), xcb_get_window_attributes(display.connection(), window), nullptr));
        // Pop-ups place themselves, past any window manager.
        if (attributes && attributes->override_redirect) {
            menu = window;
        }
    }
    if (!menu) {
        std::fprintf(stderr, "x11_tool: process %u shows no pop-up menu\n", pid);
        return 1;
    }
    for (const std::string &key : keys) {
        const xcb_keysym_t keysym = key == "up" ? 0xff52 : key == "down" ? 0xff54 : key == "return" ? 0xff0d : 0;
        const auto code = keysym ? keycodeOf(display, keysym) : std::nullopt;
        if (!code) {
            std::fprintf(stderr, "x11_tool: no key %s\n", key.c_str());
            return 2;
        }
        sendKey(display, *menu, *code, 0);
        display.sync();
    }
    return 0;
}

// Shift, as a key event's state carries it.
constexpr uint16_t kShiftMask = 1;

// The window of the keyboard focus and the process that made it, when it is a top-level's.
std::optional<std::pair<xcb_window_t, uint32_t>> focusWindow(const XServer &display) {
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(display.connection(), xcb_get_input_focus(display.connection()), nullptr));
    if (!focus) {
        return std::nullopt;
    }
    xcb_window_t window = focus->focus;
    const xcb_window_t root = display.root();
    // None and PointerRoot: no window holds the focus.
    while (window != XCB_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT && window != root) {
        if (const auto pid = display.pidOf(window)) {
            return std::make_pair(window, *pid);
        }
        window = display.parent(window);
    }
    return std::nullopt;
}

int pressKeys(const XServer &display, uint32_t pid, const std::vector<std::string> &keys) {
    const auto focus = focusWindow(display);
    if (!focus || focus->second != pid) {
        std::fprintf(stderr, "x11_tool: process %u does not have the keyboard focus\n", pid);
        return 1;
    }
    for (const std::string &key : keys) {
        const bool shift = key.rfind("shift+", 0) == 0;
        const std::string name = shift ? key.substr(6) : key;
        const xcb_keysym_t keysym = name == "tab"      ? 0xff09
                                    : name == "return" ? 0xff0d
                                    : name == "enter"  ? 0xff8d
                                    : name == "space"  ? 0x20
                                    : name == "escape" ? 0xff1b
                                                       : 0;
        const auto code = keysym ? keycodeOf(display, keysym) : std::nullopt;
        if (!code) {
            std::fprintf(stderr, "x11_tool: no key %s\n", key.c_str());
            return 2;
        }
        sendKey(display, focus->first, *code, shift ? kShiftMask : 0);
        display.sync();
    }
    return 0;
}

int focusPid(const XServer &display) {
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(display.connection(), xcb_get_input_focus(display.connection()), nullptr));
    if (!focus) {
        return 1;
    }
    xcb_window_t window = focus->focus;
    const xcb_window_t root = display.root();
    // None and PointerRoot: no window holds the focus.
    while (window != XCB_NONE && window != XCB_INPUT_FOCUS_POINTER_ROOT && window != root) {
        if (const auto pid = display.pidOf(window)) {
            std::printf("%u\n", *pid);
            return 0;
        }
        window = display.parent(window);
    }
    std::puts("none");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    if (command == "screenshot" && argc == 3) {
        return screenshot(argc, argv, argv[2]);
    }
    const bool withPid = command == "close" || command == "shown" || command == "minimise" || command == "in-tray" ||
                         command == "click-tray";
    const bool known = (withPid && argc == 3) || (command == "menu-keys" && argc >= 3) ||
                       (command == "keys" && argc >= 4) ||
                       ((command == "unfocus" || command == "focus-pid" || command == "tray") && argc == 2);
    if (!known) {
        return usage();
    }
    XServer display;
    if (!display.ok()) {
        std::fputs("x11_tool: cannot open the display\n", stderr);
        return 1;
    }
    if (withPid || command == "menu-keys" || command == "keys") {
        char *end = nullptr;
        const unsigned long number = std::strtoul(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || number == 0) {
            return usage();
        }
        const auto pid = static_cast<uint32_t>(number);
        if (command == "shown") {
            std::printf("%zu\n", shownTopLevels(display, pid).size());
            return 0;
        }
        if (command == "minimise") {
            return minimiseWindows(display, pid);
        }
        if (command == "menu-keys") {
            return menuKeys(display, pid, std::vector<std::string>(argv + 3, argv + argc));
        }
        if (command == "keys") {
            return pressKeys(display, pid, std::vector<std::string>(argv + 3, argv + argc));
        }
        if (command == "in-tray") {
            return trayIcon(display, pid) ? 0 : 1;
        }
        if (command == "click-tray") {
            return clickTrayIcon(display, pid);
        }
        return closeWindows(display, pid);
    }
    if (command == "tray") {
        // The tray of the first screen owns this selection (the manager selection of the
        // system tray protocol).
        Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
            display.connection(), xcb_get_selection_owner(display.connection(), display.atom("_NET_SYSTEM_TRAY_S0")),
            nullptr));
        return owner && owner->owner != XCB_NONE ? 0 : 1;
    }
    if (command == "unfocus") {
        xcb_set_input_focus(display.connection(), XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
        // What a window manager announces then: no active window.
        const xcb_window_t none = XCB_NONE;
        xcb_change_property(display.connection(), XCB_PROP_MODE_REPLACE, display.root(),
                            display.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &none);
        display.sync();
        return 0;
    }
    return focusPid(display);
}
