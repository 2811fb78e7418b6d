// The tray service on real desktops under Xvfb, through a probe program: an XEmbed tray (trayer)
// embeds the icon and a press opens its menu; with a StatusNotifierWatcher on the session bus
// the icon registers there instead, its menu is read over D-Bus and its "quit" entry ends the
// program after stopping the VPN; the tray's availability follows either kind coming and going.
// Skipped where Xvfb, trayer or dbus-daemon is missing.

#include "testing/child_process.h"
#include "testing/qt_printers.h"
#include "testing/session_bus_daemon.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

using velmor::testing::endChild;
using velmor::testing::SessionBusDaemon;

// Builds a small private desktop for each test out of an X server, a session bus and a tray of one
// kind, then starts the probe with an environment that points at them. The probe reports in lines
// on its standard output, which Probe collects and the tests compare; XLook checks the X side and
// a D-Bus connection plays the panel. Server and bus must be up before the probe starts, because
// their addresses go into its environment. Waiting runs the event loop, since FakeWatcher lives in
// the test's own process and can answer the probe only while events are handled.
const QString kProbe = QStringLiteral(VELMOR_TRAY_PROBE);

// Looks along the PATH for an executable of that name; whether it runs properly shows later, in
// the assertions.
bool installed(const char *program) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

// Runs `step` and the event loop until it answers true or `limitMs` pass.
bool waitUntil(const std::function<bool()> &step, int limitMs = 20000) {
    QElapsedTimer clock;
    clock.start();
    // The limit is checked between steps, so a step that blocks can overrun it by its own
    // duration.
    while (clock.elapsed() < limitMs) {
        if (step()) {
            return true;
        }
        // FakeWatcher's calls are delivered here. Without pending events this returns at once, so
        // the pace of the loop is set by what the step itself waits for.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // One last look, for a condition that came true while the last events were handled.
    return step();
}

// An X server of the test's own, on a display it picks itself.
class XServer {
public:
    XServer() {
        // With -displayfd 1 the server chooses a free display number and writes it to its standard
        // output once it is ready, so parallel runs don't fight over a fixed number.
        process_.start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("800x600x24"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp")});
        QByteArray number;
        // The number may arrive in pieces, and the newline marks its end. If the program fails to
        // start or stays silent for 10 seconds the loop ends, and display_ stays empty for the
        // tests to assert on.
        while (!number.contains('\n') && process_.waitForReadyRead(10000)) {
            number += process_.readAllStandardOutput();
        }
        if (!number.trimmed().isEmpty()) {
            // The output "99\n" becomes the display name ":99".
            display_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        }
    }
    // Locals are destroyed in reverse order, so a server declared first outlives the XLook and
    // Probe that are connected to it.
    ~XServer() { endChild(process_); }
    const QString &display() const { return display_; }

private:
    QProcess process_;
    QString display_;
};

// A connection to the test's X server, as a window manager or panel would look at it.
class XLook {
public:
    explicit XLook(const QString &display) {
        // xcb_connect does not return null on failure but a connection in an error state. That is
        // why the error is asked for separately, and why the destructor may disconnect in either
        // case. After an error root_ stays XCB_NONE and ok() answers false.
        connection_ = xcb_connect(display.toLatin1().constData(), nullptr);
        if (xcb_connection_has_error(connection_) == 0) {
            root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        }
    }
    ~XLook() { xcb_disconnect(connection_); }
    bool ok() const { return root_ != XCB_NONE; }
    xcb_window_t root() const { return root_; }

    xcb_window_t selectionOwner(const char *name) {
        // A selection is named by an atom, so the name is resolved first. The 0 asks the server to
        // create an unknown atom, so a tray that has not started yet reads as a selection without
        // an owner.
        auto *atom =
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
        if (!atom) {
            return XCB_NONE;
        }
        auto *owner =
            xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom->atom), nullptr);
        // A failed request counts as no owner, which lets callers simply poll. Replies are
        // allocated by xcb and belong to the caller, hence the two frees.
        const xcb_window_t window = owner ? owner->owner : XCB_NONE;
        std::free(owner);
        std::free(atom);
        return window;
    }

    xcb_window_t parentOf(xcb_window_t window) {
        // A window that no tray has taken in is normally a child of the root; an embedded one has
        // a window of the tray as its parent. XCB_NONE means the query failed, for instance
        // because the window is gone.
        auto *tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
        const xcb_window_t parent = tree ? tree->parent : XCB_NONE;
        std::free(tree);
        return parent;
    }

    // A left press and release on `window`, delivered to the program that made it.
    void click(xcb_window_t window) {
        for (const uint8_t type : {uint8_t(XCB_BUTTON_PRESS), uint8_t(XCB_BUTTON_RELEASE)}) {
            xcb_button_press_event_t event{};
            event.response_type = type;
            event.detail = 1;
            event.time = XCB_CURRENT_TIME;
            event.root = root_;
            event.event = window;
            event.child = XCB_NONE;
            event.event_x = 4;
            event.event_y = 4;
            // The state field tells which buttons were down just before the event: none for the
            // press, button 1 for the release.
            event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
            event.same_screen = 1;
            // With an empty event mask the X server hands the event to the client that created the
            // window, whatever events that client selected.
            xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
        }
        // xcb queues requests, and no reply is awaited here that would push them out.
        xcb_flush(connection_);
    }

private:
    xcb_connection_t *connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
};

// The probe program and what it printed.
class Probe {
public:
    Probe(const QString &display, const QString &busAddress, const QTemporaryDir &home,
          const QStringList &arguments = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Fixes the platform plugin, so a test run from a Wayland session still opens its windows
        // on the Xvfb display.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        // Home, runtime and configuration directories all lie in the temporary directory, which
        // keeps the user's own settings out of the result. The directory must outlive the probe,
        // so the tests declare it first.
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
        // Qt chooses its platform theme by this variable, so the desktop of whoever runs the tests
        // would otherwise leak in.
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        // In an AddressSanitizer build a leak report at exit would change the exit code, which the
        // quit test expects to be 0.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        process.setProcessEnvironment(environment);
        // Does not wait for the start; a probe that fails to run shows up as a line that never
        // comes.
        process.start(kProbe, arguments);
    }
    ~Probe() { endChild(process); }

    // The lines printed so far, read without waiting.
    const QStringList &lines() {
        // Output arrives in arbitrary pieces, so the bytes are kept until their newline is there.
        // From "shown\nite" the line "shown" is taken and "ite" waits for the rest. Decoding whole
        // lines also keeps a multi-byte character such as the dash from being cut in two.
        buffer_ += process.readAllStandardOutput();
        while (buffer_.contains('\n')) {
            const qsizetype end = buffer_.indexOf('\n');
            lines_ << QString::fromUtf8(buffer_.left(end));
            buffer_.remove(0, end + 1);
        }
        return lines_;
    }
    // Waits (running the event loop) for a line starting with `prefix`; its text or empty.
    QString waitFor(const QString &prefix, int limitMs = 20000) {
        QString found;
        waitUntil(
            [&] {
                // Blocks for up to 10 ms, which paces the loop in waitUntil; lines() then takes
                // whatever has come.
                process.waitForReadyRead(10);
                // Searches from the first line ever printed, so a line that came before the call
                // is found at once, and with several matches the earliest wins.
                for (const QString &line : lines()) {
                    if (line.startsWith(prefix)) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            limitMs);
        return found;
    }
    QStringList items() { return lines().filter(QRegularExpression(QStringLiteral("^item "))); }
    // Reading empties the channel, so a second call returns only what was written since.
    QString errors() { return QString::fromLocal8Bit(process.readAllStandardError()); }

    QProcess process;

private:
    QByteArray buffer_;
    QStringList lines_;
};

// What the probe prints for its menu: id, label, and whether the entry can be chosen. The status
// entry is off because it merely shows text.
const QStringList kMenu{
    "item status|Connected — Frankfurt|off", "item --", "item vpn_action|Disconnect|on",
    "item open|Open VelmorVPN|on",           "item --", "item quit|Quit VelmorVPN|on",
};

TEST(TrayDesktopTest, TheIconIsEmbeddedInAnXEmbedTrayAndAPressOpensItsMenu) {
    if (!installed("Xvfb") || !installed("trayer") || !installed("dbus-daemon")) {
        GTEST_SKIP() << "Xvfb, trayer and dbus-daemon are needed";
    }
    XServer server;
    ASSERT_FALSE(server.display().isEmpty()) << "Xvfb did not start";
    XLook look(server.display());
    ASSERT_TRUE(look.ok());
    QProcess trayer;
    QProcessEnvironment trayerEnvironment = QProcessEnvironment::systemEnvironment();
    trayerEnvironment.insert(QStringLiteral("DISPLAY"), server.display());
    trayer.setProcessEnvironment(trayerEnvironment);
    trayer.start(QStringLiteral("trayer"),
                 {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                  QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"),
                  QStringLiteral("120"), QStringLiteral("--heighttype"), QStringLiteral("pixel"),
                  QStringLiteral("--height"), QStringLiteral("24")});
    // By the system tray convention the tray of screen 0 owns this selection. Waiting for an owner
    // makes sure the tray is there before the probe looks for one.
    ASSERT_TRUE(waitUntil([&] { return look.selectionOwner("_NET_SYSTEM_TRAY_S0") != XCB_NONE; }))
        << "trayer did not take the tray";
    // A bus without a watcher: the icon goes into the XEmbed tray.
    SessionBusDaemon bus;
    ASSERT_FALSE(bus.address().isEmpty());
    QTemporaryDir home;

    Probe probe(server.display(), bus.address(), home);
    ASSERT_FALSE(probe.waitFor(QStringLiteral("shown")).isEmpty()) << probe.errors().toStdString();
    // Quit is the last entry, so once its line is there the whole menu has been printed. The
    // result needs no check, as the comparison below fails if it is missing.
    probe.waitFor(QStringLiteral("item quit"));
    EXPECT_EQ(probe.items(), kMenu);
    const QString iconLine = probe.waitFor(QStringLiteral("icon-window "));
    ASSERT_FALSE(iconLine.isEmpty()) << "no XEmbed icon window; " << probe.errors().toStdString();
    // The second word of the line is the window's number in decimal: "icon-window 4194311" gives
    // 4194311.
    const auto icon = static_cast<xcb_window_t>(iconLine.section(u' ', 1).toULong());
    const xcb_window_t parent = look.parentOf(icon);
    EXPECT_NE(parent, XCB_NONE);
    EXPECT_NE(parent, look.root()) << "the icon was not embedded in the tray";

    look.click(icon);
    EXPECT_FALSE(probe.waitFor(QStringLiteral("popup"), 10000).isEmpty()) << "a press did not open the menu";
    // Opening the menu must not end the program.
    EXPECT_EQ(probe.process.state(), QProcess::Running);
    endChild(trayer);
}

// org.kde.StatusNotifierWatcher as a panel offers it: notes every item that registers.
class FakeWatcher final : public QDBusVirtualObject {
public:
    // Returning true tells Qt that the message was dealt with and a reply sent; false leaves the
    // message to Qt.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.member() == QLatin1String("RegisterStatusNotifierItem") && !message.arguments().isEmpty()) {
            // The argument is kept as it came; the quit test later uses it as the bus name to
            // call.
            registered << message.arguments().constFirst().toString();
            connection.send(message.createReply());
            return true;
        }
        // Get carries the interface name and the property name, so the property is the second
        // argument.
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            message.member() == QLatin1String("Get") && message.arguments().size() == 2) {
            const QString property = message.arguments().at(1).toString();
            QVariant value;
            if (property == QLatin1String("IsStatusNotifierHostRegistered")) {
                value = true;
            } else if (property == QLatin1String("ProtocolVersion")) {
                value = 0;
            } else if (property == QLatin1String("RegisteredStatusNotifierItems")) {
                value = registered;
            }
            // Properties.Get returns a variant on the bus, so the value is wrapped in a
            // QDBusVariant; sent bare, it would have the wrong signature.
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        return false;
    }
    // Qt reads the properties through an interface it builds from this.
    QString introspect(const QString &) const override {
        // The types given here must match the values handleMessage sends: "as" for the string
        // list, "b" for the bool and "i" for the int.
        return QStringLiteral(
            "<interface name=\"org.kde.StatusNotifierWatcher\">"
            "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
            "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
            "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
            "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
            "</interface>");
    }

    // Grows while the event loop runs, in order of registration, so a test must wait for it
    // through waitUntil.
    QStringList registered;
};

// One entry of a menu exported over com.canonical.dbusmenu.
struct MenuEntry {
    int id = 0;
    QVariantMap properties;
    // A vector may hold the type still being defined, which lets an entry own its submenu.
    std::vector<MenuEntry> children;
};

// Reads one entry and, by recursion, everything below it. On the bus an entry is a structure of
// id, property map and an array of children. Each extraction moves the argument forward, so the
// order of reading must follow that layout exactly; an entry without children has an empty array.
MenuEntry readEntry(const QDBusArgument &argument) {
    MenuEntry entry;
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        // Each child comes wrapped in a variant. Qt leaves the structure inside undecoded as a
        // QDBusArgument, which is just what this function takes.
        entry.children.push_back(readEntry(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return entry;
}

QString describe(const MenuEntry &entry) {
    if (entry.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator")) {
        return QStringLiteral("item --");
    }
    // The menu protocol lets a property be left out when it has its default, and the default of
    // "enabled" is true. An entry with the label "Connect" and no "enabled" therefore reads
    // "Connect|on".
    return QStringLiteral("%1|%2").arg(entry.properties.value(QStringLiteral("label")).toString(),
                                       entry.properties.value(QStringLiteral("enabled"), true).toBool()
                                           ? QStringLiteral("on")
                                           : QStringLiteral("off"));
}

TEST(TrayDesktopTest, AStatusNotifierItemRegistersWithTheWatcherAndItsQuitEntryStopsTheVpnFirst) {
    if (!installed("Xvfb") || !installed("dbus-daemon")) {
        GTEST_SKIP() << "Xvfb and dbus-daemon are needed";
    }
    XServer server;
    ASSERT_FALSE(server.display().isEmpty()) << "Xvfb did not start";
    SessionBusDaemon bus;
    ASSERT_FALSE(bus.address().isEmpty());
    {
        // The name "panel" is Qt's key for this connection inside the test process, not a name on
        // the bus.
        QDBusConnection panel = QDBusConnection::connectToBus(bus.address(), QStringLiteral("panel"));
        ASSERT_TRUE(panel.isConnected());
        FakeWatcher watcher;
        // The object is put in place before the service name is claimed, so whoever sees the name
        // appear finds something that answers.
        ASSERT_TRUE(panel.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher));
        ASSERT_TRUE(panel.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
        QTemporaryDir home;

        Probe probe(server.display(), bus.address(), home);
        // The probe's registration call is answered by FakeWatcher while this loop handles events.
        ASSERT_TRUE(waitUntil([&] { return !watcher.registered.isEmpty(); }))
            << "no item registered; " << probe.errors().toStdString();
        ASSERT_FALSE(probe.waitFor(QStringLiteral("shown")).isEmpty());
        // Absence can only be shown by waiting, so a passing run spends this half second in full;
        // hence the short limit.
        EXPECT_TRUE(probe.waitFor(QStringLiteral("icon-window "), 500).isEmpty()) << "an XEmbed icon beside the item";
        const QString item = watcher.registered.constFirst();

        // The item's tooltip and its menu, read as a panel reads them.
        QDBusMessage get =
            QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get.setArguments({QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu")});
        const QDBusMessage menuPath = panel.call(get, QDBus::Block, 5000);
        ASSERT_EQ(menuPath.type(), QDBusMessage::ReplyMessage) << menuPath.errorMessage().toStdString();
        // Unwraps the reply step by step: the argument is a variant, and the variant holds an
        // object path.
        const QString path =
            menuPath.arguments().constFirst().value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
        ASSERT_FALSE(path.isEmpty());
        get.setArguments({QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("ToolTip")});
        const QDBusMessage toolTip = panel.call(get, QDBus::Block, 5000);
        ASSERT_EQ(toolTip.type(), QDBusMessage::ReplyMessage);
        {
            // The tooltip is a structure of icon name, list of pictures, title and text. Only the
            // title is checked, but the parts in front of it have to be read to get there.
            const QDBusArgument tip =
                toolTip.arguments().constFirst().value<QDBusVariant>().variant().value<QDBusArgument>();
            QString iconName;
            QString title;
            QString text;
            tip.beginStructure();
            tip >> iconName;
            tip.beginArray();
            // The pictures are read and dropped; their number depends on the icon.
            while (!tip.atEnd()) {
                int width = 0;
                int height = 0;
                QByteArray pixels;
                tip.beginStructure();
                tip >> width >> height >> pixels;
                tip.endStructure();
            }
            tip.endArray();
            tip >> title >> text;
            tip.endStructure();
            EXPECT_EQ(title, QStringLiteral("VelmorVPN — Connected — Frankfurt"));
        }

        QDBusMessage layout = QDBusMessage::createMethodCall(item, path, QStringLiteral("com.canonical.dbusmenu"),
                                                             QStringLiteral("GetLayout"));
        // Asks for the layout from the root entry (id 0), to any depth (-1), with all properties
        // (an empty list).
        layout.setArguments({0, -1, QStringList{}});
        const QDBusMessage menu = panel.call(layout, QDBus::Block, 5000);
        ASSERT_EQ(menu.type(), QDBusMessage::ReplyMessage) << menu.errorMessage().toStdString();
        ASSERT_EQ(menu.arguments().size(), 2);
        // The first value of the reply is the layout's revision, the second the root entry, whose
        // children are the visible menu.
        const MenuEntry root = readEntry(menu.arguments().at(1).value<QDBusArgument>());
        QStringList entries;
        // Stays -1 if no entry bears the quit label, and the assertion before the click then stops
        // the test.
        int quitId = -1;
        for (const MenuEntry &entry : root.children) {
            entries << describe(entry);
            if (entry.properties.value(QStringLiteral("label")).toString() == QLatin1String("Quit VelmorVPN")) {
                quitId = entry.id;
            }
        }
        EXPECT_EQ(entries, (QStringList{"Connected — Frankfurt|off", "item --", "Disconnect|on", "Open VelmorVPN|on",
                                        "item --", "Quit VelmorVPN|on"}));

        // Quit from the panel's menu: the VPN stops first, then the program ends by itself.
        ASSERT_GE(quitId, 0);
        QDBusMessage click = QDBusMessage::createMethodCall(item, path, QStringLiteral("com.canonical.dbusmenu"),
                                                            QStringLiteral("Event"));
        // The arguments are the entry's id, the kind of event, its data as a variant and a
        // timestamp. The timestamp is unsigned in the protocol, hence 0u.
        click.setArguments({quitId, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        // The reply is not looked at; the click is judged by what the probe prints and how it
        // ends.
        panel.call(click, QDBus::Block, 5000);
        EXPECT_FALSE(probe.waitFor(QStringLiteral("disconnect")).isEmpty());
        // Nothing else ends the probe before this point, so finishing within the limit is the work
        // of the quit entry.
        ASSERT_TRUE(probe.process.waitForFinished(20000)) << "the program did not end";
        EXPECT_EQ(probe.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(probe.process.exitCode(), 0) << probe.errors().toStdString();
        // The connection lives on after this block, so it must let go of the watcher before the
        // watcher is destroyed.
        panel.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    }
    // Qt closes a connection once the last QDBusConnection for it is gone, so this comes after the
    // block that held one.
    QDBusConnection::disconnectFromBus(QStringLiteral("panel"));
}

// A panel's tray that comes, goes and comes back while the program runs, of either kind: the
// availability the settings read follows it. (Qt 6.4 decides once per process whether to use
// the StatusNotifierWatcher, so that kind is there at the start here.)
TEST(TrayDesktopTest, TrayAvailabilityFollowsATrayThatComesAndGoesWhileTheProgramRuns) {
    if (!installed("Xvfb") || !installed("trayer") || !installed("dbus-daemon")) {
        GTEST_SKIP() << "Xvfb, trayer and dbus-daemon are needed";
    }
    struct Case {
        const char *name;
        bool statusNotifier; // else an XEmbed tray (trayer)
        bool thereAtStart;
    };
    const Case cases[] = {{"XEmbed", false, false}, {"StatusNotifierWatcher", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XServer server;
        ASSERT_FALSE(server.display().isEmpty()) << "Xvfb did not start";
        XLook look(server.display());
        ASSERT_TRUE(look.ok());
        SessionBusDaemon bus;
        ASSERT_FALSE(bus.address().isEmpty());
        // One key per case, so the second case cannot pick up the connection of the first.
        const QString panelName = QStringLiteral("panel-") + QString::fromLatin1(c.name);
        {
            QDBusConnection panel = QDBusConnection::connectToBus(bus.address(), panelName);
            ASSERT_TRUE(panel.isConnected());
            FakeWatcher watcher;
            // Registered in both cases, but in the XEmbed case the service name is never claimed,
            // so the bus shows no watcher.
            ASSERT_TRUE(panel.registerVirtualObject(QStringLiteral("/StatusNotifierWatcher"), &watcher));
            QProcess trayer;
            QProcessEnvironment trayerEnvironment = QProcessEnvironment::systemEnvironment();
            trayerEnvironment.insert(QStringLiteral("DISPLAY"), server.display());
            trayer.setProcessEnvironment(trayerEnvironment);
            // Brings the tray up or takes it down and answers whether that worked. A watcher comes
            // and goes with its service name alone, while its object stays registered.
            const auto setTray = [&](bool there) {
                if (c.statusNotifier) {
                    return there ? panel.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))
                                 : panel.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
                }
                if (!there) {
                    // When trayer's connection closes, the X server clears its selection, which is
                    // how the tray's end becomes visible.
                    endChild(trayer);
                    return true;
                }
                trayer.start(QStringLiteral("trayer"),
                             {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--widthtype"),
                              QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("120"),
                              QStringLiteral("--heighttype"), QStringLiteral("pixel"), QStringLiteral("--height"),
                              QStringLiteral("24")});
                // A started process is not yet a tray; it counts as there once it owns the
                // selection.
                return waitUntil([&] { return look.selectionOwner("_NET_SYSTEM_TRAY_S0") != XCB_NONE; });
            };
            if (c.thereAtStart) {
                ASSERT_TRUE(setTray(true));
            }
            QTemporaryDir home;
            Probe probe(server.display(), bus.address(), home, {QStringLiteral("follow")});
            ASSERT_FALSE(probe.waitFor(QStringLiteral("tray ")).isEmpty()) << probe.errors().toStdString();
            QStringList expected{QStringLiteral("tray %1").arg(c.thereAtStart ? 1 : 0)};
            // Exactly one line is expected before the tray changes: the state found at the start.
            ASSERT_EQ(probe.lines(), expected);
            // Three changes, beginning with the opposite of the start. XEmbed goes through 0, 1,
            // 0, 1 and the watcher through 1, 0, 1, 0, so both coming and going are seen, and a
            // return to an earlier state too.
            for (const bool there : {!c.thereAtStart, c.thereAtStart, !c.thereAtStart}) {
                ASSERT_TRUE(setTray(there));
                expected << QStringLiteral("tray %1").arg(there ? 1 : 0);
                // Waits for the number of lines only; the comparison of the whole list that
                // follows also catches a wrong value and reports a timeout.
                waitUntil([&] { return probe.lines().size() >= expected.size(); });
                ASSERT_EQ(probe.lines(), expected) << probe.errors().toStdString();
            }
            // In the XEmbed case the last change left trayer running.
            endChild(trayer);
            panel.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        }
        QDBusConnection::disconnectFromBus(panelName);
    }
}

} // namespace
