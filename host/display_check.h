#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace velmor::host {

struct DisplayCheck {
    bool usable = false;
    // Why no window can open; empty when usable.
    QString problem;
};

// Whether the window system Qt is about to load has a display to connect to. Qt aborts the
// process when it has none; this check runs before the application object exists, so the
// program can end with a clear message and exit code 1 instead. `arguments` is the command
// line (a "-platform" option wins over QT_QPA_PLATFORM, as in Qt). Platforms that need no
// display server (offscreen, vnc, eglfs, ...) count as usable; whether they then start is
// Qt's to report.
DisplayCheck checkDisplay(const QStringList &arguments, const QProcessEnvironment &environment);

// Until release(), a fatal message from Qt (it raises one when no platform plug-in could be
// started, e.g. DISPLAY names a server that is not there) ends the process with exit code 1
// and a clear line on stderr instead of abort(). Wrap the construction of the application
// object in it.
class PlatformStartGuard {
public:
    PlatformStartGuard();
    ~PlatformStartGuard();
    void release();

    PlatformStartGuard(const PlatformStartGuard &) = delete;
    PlatformStartGuard &operator=(const PlatformStartGuard &) = delete;

private:
    bool armed_ = true;
};

} // namespace velmor::host
