// What a window manager and a person's eyes would do on the harness's bare X server:
//
//   x11_tool screenshot FILE.png   the whole screen to a PNG; prints "WIDTHxHEIGHT colours N"
//                                  (N distinct colours, counted up to 256)
//   x11_tool close PID             asks each shown top-level window of process PID to close, as a
//                                  window manager's close button does (WM_DELETE_WINDOW)
//   x11_tool unfocus               takes the keyboard focus from every window
//   x11_tool focus-pid             prints the process owning the window with the keyboard focus,
//                                  or "none"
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
#include <vector>

namespace {

int usage() {
    std::fputs("usage: x11_tool screenshot FILE.png | close PID | unfocus | focus-pid\n", stderr);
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
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!tree) {
            return {};
        }
        const xcb_window_t *first = xcb_query_tree_children(tree.get());
        return {first, first + xcb_query_tree_children_length(tree.get())};
    }

    xcb_window_t parent(xcb_window_t window) const {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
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

    // Waits until the server has handled every request sent so far.
    void sync() const {
        Reply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

private:
    int screenNumber_ = 0;
    xcb_connection_t *connection_;
};

int closeWindows(const XServer &display, uint32_t pid) {
    const xcb_atom_t protocols = display.atom("WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = display.atom("WM_DELETE_WINDOW");
    int closed = 0;
    for (const xcb_window_t window : display.children(display.root())) {
        if (!display.shown(window) || display.pidOf(window) != pid) {
            continue;
        }
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = protocols;
        event.data.data32[0] = deleteWindow;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(display.connection(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
        ++closed;
    }
    display.sync();
    if (closed == 0) {
        std::fprintf(stderr, "x11_tool: process %u shows no window\n", pid);
        return 1;
    }
    std::printf("asked %d window(s) to close\n", closed);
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
    const bool known = (command == "close" && argc == 3) || ((command == "unfocus" || command == "focus-pid") && argc == 2);
    if (!known) {
        return usage();
    }
    XServer display;
    if (!display.ok()) {
        std::fputs("x11_tool: cannot open the display\n", stderr);
        return 1;
    }
    if (command == "close") {
        char *end = nullptr;
        const unsigned long pid = std::strtoul(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || pid == 0) {
            return usage();
        }
        return closeWindows(display, static_cast<uint32_t>(pid));
    }
    if (command == "unfocus") {
        xcb_set_input_focus(display.connection(), XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
        // What a window manager announces then: no active window.
        const xcb_window_t none = XCB_NONE;
        xcb_change_property(display.connection(), XCB_PROP_MODE_REPLACE, display.root(), display.atom("_NET_ACTIVE_WINDOW"),
                            XCB_ATOM_WINDOW, 32, 1, &none);
        display.sync();
        return 0;
    }
    return focusPid(display);
}
