/*
 * Decides before Qt starts whether a window could open, and covers Qt's own start for what that
 * cannot foresee. checkDisplay compares the requested platform with the display variables and
 * opens no connection, so a variable naming a dead display still passes. PlatformStartGuard covers
 * that case by swapping the message handler until it is released.
 */
#include "display_check.h"

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace velmor::host {

namespace {

QString requestedPlatform(const QStringList &arguments, const QProcessEnvironment &environment) {
    QString requested;
    // Stops one short of the end so that a value always follows; a trailing "-platform" is
    // ignored. When the option is repeated, the last one counts.
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("-platform") || arguments[i] == QLatin1String("--platform")) {
            requested = arguments[i + 1];
        }
    }
    return requested.isEmpty() ? environment.value(QStringLiteral("QT_QPA_PLATFORM")) : requested;
}

} // namespace

DisplayCheck checkDisplay(const QStringList &arguments, const QProcessEnvironment &environment) {
    const bool x11 = !environment.value(QStringLiteral("DISPLAY")).isEmpty();
    const bool wayland = !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
    const QString requested = requestedPlatform(arguments, environment);

    if (requested.trimmed().isEmpty()) {
        // Qt picks X11 or Wayland by the session; either display will do for the check.
        if (x11 || wayland) {
            return {true, {}};
        }
        return {false, QStringLiteral("no display to open the window on: neither DISPLAY nor WAYLAND_DISPLAY is set")};
    }
    // "name:option=value;fallback": Qt tries each name in turn.
    for (const QString &entry : requested.split(u';', Qt::SkipEmptyParts)) {
        // With only DISPLAY set, "wayland;xcb" passes over its first entry and is usable through
        // its second.
        const QString name = entry.section(u':', 0, 0).trimmed();
        if (name == QLatin1String("xcb")) {
            if (x11) {
                return {true, {}};
            }
        } else if (name.startsWith(QLatin1String("wayland"))) {
            if (wayland) {
                return {true, {}};
            }
        } else if (!name.isEmpty()) {
            // Any other name is taken to need neither variable.
            return {true, {}};
        }
    }
    return {false, QStringLiteral("no display to open the window on: the window system \"%1\" needs "
                                  "DISPLAY (X11) or WAYLAND_DISPLAY (Wayland), and neither is set")
                       .arg(requested)};
}

namespace {

// One slot for the whole process, so only one guard may be armed at a time: a second would save
// fatalToExitCode as its own previous handler.
QtMessageHandler previousHandler = nullptr;

void fatalToExitCode(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (previousHandler) {
        previousHandler(type, context, message);
    }
    if (type == QtFatalMsg) {
        std::fputs("velmorvpn: no display to open the window on: the window system could not be started\n", stderr);
        // _Exit runs no exit handlers or static destructors and may not flush streams, so the line
        // is flushed first.
        std::fflush(stderr);
        std::_Exit(1);
    }
}

} // namespace

PlatformStartGuard::PlatformStartGuard() {
    previousHandler = qInstallMessageHandler(fatalToExitCode);
}

PlatformStartGuard::~PlatformStartGuard() {
    release();
}

void PlatformStartGuard::release() {
    // Restores once: the destructor also runs after an explicit release, when the saved pointer is
    // already null and installing it would reset Qt to its default handler.
    if (armed_) {
        armed_ = false;
        qInstallMessageHandler(previousHandler);
        previousHandler = nullptr;
    }
}

} // namespace velmor::host
