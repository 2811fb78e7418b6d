#pragma once

#include "runtime/async.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <exception>
#include <string>

namespace velmor {

// What the toolkit hands its framework-error hook.
struct FrameworkErrorDetails {
    std::exception_ptr exception; // when there is an exception object
    QString exceptionText;        // otherwise, the error's text
    QString stackTrace;
    QString library; // the part of the toolkit that caught it
    QString context; // what it was doing
};

// Keeps crash records on this machine: one JSON object a line in a file only the user can read
// (the directory 0700, the file 0600). Texts are sanitised before they are written. A fatal
// signal leaves a short record too, once the handlers are installed.
class CrashRecorder {
public:
    // How long start-up waits for start() before going on without the recorder.
    static constexpr runtime::Duration kStartTimeout{5000};

    explicit CrashRecorder(QString directory = defaultDirectory(), QString release = {});

    // "$XDG_STATE_HOME/velmorvpn", or "~/.local/state/velmorvpn" when that is unset or relative.
    static QString defaultDirectory();
    QString directory() const { return directory_; }
    // The file the records are appended to.
    QString recordsPath() const;

    // Prepares the directory and the records file; throws runtime::PlatformError when they
    // cannot be made or written.
    runtime::Task<void> start();

    // Appends a record of an error; false (and a console line) when it could not be written.
    // Never throws.
    bool recordError(const QString &error, const QString &stackTrace, bool fatal, const QString &reason = {});
    bool recordFrameworkError(const FrameworkErrorDetails &details);

    // Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and SIGSYS that append a
    // short record to this recorder's file, restore the default action and raise the signal
    // again, so the process still dies by it. Process-wide and kept for the process's life; a
    // later call (by any recorder) moves the records to its own file. Throws
    // runtime::PlatformError when the file cannot be opened.
    void installFatalSignalHandlers();

    // A fatal-signal record an earlier run left, with the place in the records that marks it
    // reported.
    struct EarlierCrash {
        QJsonObject record;
        quint64 file = 0; // the records file's inode
        qint64 end = 0;   // the byte after the record's line
    };
    // The fatal-signal records of earlier runs that were not reported yet, oldest first, as
    // start() found them.
    QList<EarlierCrash> earlierCrashes() const { return earlierCrashes_; }
    // Everything up to `crash` counts as reported from now on, for every later start too.
    bool markReported(const EarlierCrash &crash);

private:
    void prepareDirectory() const;
    QList<EarlierCrash> unreportedSignalRecords() const;
    bool append(const QByteArray &line);
    bool rotateIfLarge(int fd);

    QString directory_;
    QString release_;
    std::string recordsPathBytes_; // encoded once, for the signal handler
    QList<EarlierCrash> earlierCrashes_;
};

} // namespace velmor
