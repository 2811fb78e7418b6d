#pragma once

#include <QProcess>

namespace velmor::testing {

// Ends a process the test started (QProcess signals it by its process id): asks it to end,
// then kills it when it does not within three seconds.
inline void endChild(QProcess &process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

} // namespace velmor::testing
