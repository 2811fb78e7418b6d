#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>

namespace velmor::testing {

// Collects the lines printed to the Qt debug console while it lives. The collection starts
// empty and is emptied again when the capture ends.
class ConsoleCapture {
public:
    ConsoleCapture() : previous_(qInstallMessageHandler(&ConsoleCapture::record)) { lines().clear(); }
    ~ConsoleCapture() {
        qInstallMessageHandler(previous_);
        lines().clear();
    }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    static QStringList &lines() {
        static QStringList captured;
        return captured;
    }
    // How many of the lines start with `prefix`.
    static qsizetype count(const QString &prefix) {
        return std::count_if(lines().cbegin(), lines().cend(),
                             [&](const QString &line) { return line.startsWith(prefix); });
    }

private:
    static void record(QtMsgType, const QMessageLogContext &, const QString &message) { lines() << message; }

    QtMessageHandler previous_;
};

} // namespace velmor::testing
