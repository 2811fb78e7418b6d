/*
 * Appends one-line JSON records of errors to a local file and leaves a similar line when a fatal
 * signal ends the process. recordError() and recordFrameworkError() build a sanitised record for
 * append(), which checks the directory, opens the file, rotates it when large and writes. The
 * signal handler takes none of that path: it works from fatalTarget, which
 * installFatalSignalHandlers() fills in advance. start() belongs before the first append, because
 * it collects the signal records of earlier runs before a rotation can move them. markReported()
 * stores an inode and an offset, from which the next start() goes on.
 */
#include "analytics/crash_recorder.h"

#include "runtime/errors.h"
#include "runtime/sanitize.h"

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace velmor {

namespace {

// All three sit in the records directory. A rotation renames the live file to the ".1" name, so it
// keeps its inode, and the mark file identifies a records file by that inode and not by its name.
const char *const kRecordsFile = "crash-records.jsonl";
const char *const kPreviousRecordsFile = "crash-records.1.jsonl";
const char *const kReportedMarkFile = "crash-records.reported";
constexpr off_t kRotateAtBytes = 1024 * 1024;
// The text limits count QString code units before sanitising and UTF-8 encoding, so a record can
// take more bytes than these numbers.
constexpr qsizetype kMaxErrorLength = 16 * 1024;
constexpr qsizetype kMaxStackLength = 64 * 1024;
constexpr std::size_t kAltStackBytes = 64 * 1024;

// signalName() has a case for each of these. A signal added here alone would still be recorded,
// but under the name "unknown".
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS};

// Reads errno, so call it straight after the system call that failed, or set errno first as
// prepareDirectory() does.
runtime::PlatformError unavailable(const QString &what) {
    return runtime::PlatformError(QStringLiteral("crash_recorder_unavailable"),
                                  what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
}

// Everything the signal handler reads, prepared while it is safe to allocate.
struct FatalRecordTarget {
    // -1 means that no handlers are installed; the handler then writes nothing and a rotation has
    // no descriptor to redirect.
    int fd = -1;
    std::string path; // which records file fd belongs to
    // The ready-made end of the record, from after the pid to the closing brace and newline. It is
    // a plain array because the handler may neither allocate nor build JSON.
    char tail[512] = {};
    std::size_t tailLength = 0;
    bool altStackSet = false;
};

FatalRecordTarget fatalTarget;
// Set by the first handler that writes and not cleared here, so a second fatal signal during the
// first one's record goes straight to the default action.
volatile sig_atomic_t fatalRecordStarted = 0;

// A fixed buffer filled with async-signal-safe code only.
struct SignalSafeLine {
    char data[1024];
    std::size_t length = 0;

    // Text beyond the buffer's 1024 bytes is dropped without notice, so the handler cannot write
    // past the end however long the parts are.
    void put(const char *text, std::size_t count) {
        for (std::size_t i = 0; i < count && length < sizeof data; ++i) {
            data[length++] = text[i];
        }
    }
    void put(const char *text) { put(text, std::strlen(text)); }
    // Collects the digits lowest first and puts them out in reverse. Zeros up to `width` are added
    // at the high end: 7 with width 2 collects '7', '0' and comes out as "07". The minus sign is
    // not counted in the width.
    void putNumber(long long value, int width = 0) {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        // Negated as an unsigned number, because the lowest long long has no positive counterpart
        // and negating it as signed would overflow.
        unsigned long long magnitude =
            negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude > 0);
        while (count < width) {
            digits[count++] = '0';
        }
        if (negative) {
            put("-", 1);
        }
        while (count > 0) {
            put(&digits[--count], 1);
        }
    }
    // "YYYY-MM-DDThh:mm:ssZ" (days to civil date after H. Hinnant's algorithm).
    void putUtcTime(long long seconds) {
        long long days = seconds / 86400;
        long long rest = seconds % 86400;
        // Division truncates towards zero, so times before 1970 need a correction: -1 gives day 0
        // and rest -1, which becomes day -1 and 86399, that is 23:59:59 of the day before.
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        // Moves day 0 from 1970-01-01 to 0000-03-01. Years counted from March have the leap day as
        // their last day, so month lengths need no leap-year case. An era is 400 years, or 146097
        // days.
        days += 719468;
        const long long era = (days >= 0 ? days : days - 146096) / 146097;
        const long long dayOfEra = days - era * 146097;
        const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        // For 951782400 seconds, days is 11016, then 730484 after the shift; era is 4, dayOfEra
        // 146096, yearOfEra 399 and dayOfYear 365. That gives shiftedMonth 11, day 29, month 2 and
        // year 399 + 1600 + 1, so 2000-02-29. January and February belong to the March year
        // before, hence the added 1.
        const long long shiftedMonth = (5 * dayOfYear + 2) / 153;
        const long long day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
        const long long month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
        const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
        putNumber(year, 4);
        put("-");
        putNumber(month, 2);
        put("-");
        putNumber(day, 2);
        put("T");
        putNumber(rest / 3600, 2);
        put(":");
        putNumber(rest / 60 % 60, 2);
        put(":");
        putNumber(rest % 60, 2);
        put("Z");
    }
};

const char *signalName(int signal) {
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGILL:
        return "SIGILL";
    case SIGABRT:
        return "SIGABRT";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "unknown";
    }
}

// write() may take only part of the data or be interrupted by a signal; the loop goes on from
// where it stopped. Used by the handler too, so it must stay async-signal-safe.
bool writeAll(int fd, const char *data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Only async-signal-safe calls from here on: the process state is unknown.
void onFatalSignal(int signal, siginfo_t *, void *) {
    // The calls below may change errno, which the interrupted code could still be about to read.
    const int savedErrno = errno;
    if (!fatalRecordStarted && fatalTarget.fd >= 0) {
        fatalRecordStarted = 1;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now); // the handler cannot ask the scheduler
        // The JSON is put together by hand as fixed text, numbers and a known signal name, none of
        // which needs escaping. The prepared tail adds the release and closes the object.
        SignalSafeLine line;
        line.put("{\"time\":\"");
        line.putUtcTime(now.tv_sec);
        line.put("\",\"kind\":\"signal\",\"fatal\":true,\"signal\":");
        line.putNumber(signal);
        line.put(",\"name\":\"");
        line.put(signalName(signal));
        line.put("\",\"pid\":");
        line.putNumber(::getpid());
        line.put(fatalTarget.tail, fatalTarget.tailLength);
        writeAll(fatalTarget.fd, line.data, line.length);
    }
    // Without the default action in place, the raise at the end would enter a handler again
    // instead of ending the process.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    errno = savedErrno;
    // Blocked while this handler runs: it is delivered, with the default action, on return.
    ::raise(signal);
}

// O_APPEND puts each write at the current end of the file, which matters because the handler's
// descriptor and the one in append() can be open on it together. O_NOFOLLOW refuses a symbolic
// link under the file's name. The mode applies only when the file is created, so callers follow up
// with fchmod().
int openForAppend(const std::string &path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// A cut text ends in an ellipsis and is therefore one character longer than `limit`.
QString clipped(const QString &text, qsizetype limit) {
    return text.size() <= limit ? text : text.left(limit) + QStringLiteral("…");
}

// The fields every error record starts with.
QJsonObject errorRecord(const QString &kind, bool fatal, const QString &error) {
    return QJsonObject{
        {QStringLiteral("time"),
         QDateTime::fromMSecsSinceEpoch(runtime::Scheduler::instance().nowMs(), Qt::UTC).toString(Qt::ISODateWithMs)},
        {QStringLiteral("kind"), kind},
        {QStringLiteral("fatal"), fatal},
        {QStringLiteral("error"), runtime::log::sanitize(clipped(error, kMaxErrorLength))},
        {QStringLiteral("pid"), static_cast<qint64>(::getpid())},
    };
}

// Adds `text`, clipped to `limit` and sanitised, under `key`; nothing when it is empty.
void insertSanitized(QJsonObject &record, const QString &key, const QString &text, qsizetype limit) {
    if (!text.isEmpty()) {
        record.insert(key, runtime::log::sanitize(clipped(text, limit)));
    }
}

// The record as one line of the records file, with the release when there is one.
QByteArray recordLine(QJsonObject record, const QString &release) {
    if (!release.isEmpty()) {
        record.insert(QStringLiteral("release"), release);
    }
    // Compact JSON escapes line breaks inside strings, so the newline added here is the only one
    // and a record stays on one line.
    return QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
}

// Where the records were reported up to: "<inode> <offset>" of a records file.
struct ReportedMark {
    quint64 file = 0;
    qint64 end = 0;
};

// Gives nothing when the file is missing or malformed, and the caller then reads the live records
// from their start. "1835 420" gives file 1835 and end 420.
std::optional<ReportedMark> readMark(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QList<QByteArray> parts = file.read(64).trimmed().split(' ');
    bool fileOk = false;
    bool endOk = false;
    ReportedMark mark;
    if (parts.size() == 2) {
        mark.file = parts[0].toULongLong(&fileOk);
        mark.end = parts[1].toLongLong(&endOk);
    }
    if (!fileOk || !endOk || mark.end < 0) {
        return std::nullopt;
    }
    return mark;
}

// The inode survives a rename, so it tells whether a records file is still the one the mark was
// made in.
std::optional<quint64> inodeOf(const QString &path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        return std::nullopt;
    }
    return static_cast<quint64>(status.st_ino);
}

// The fatal-signal records of one records file from `from` on; only whole lines count.
void collectSignalRecords(const QString &path, quint64 inode, qint64 from, QList<CrashRecorder::EarlierCrash> &into) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    if (from > file.size() || !file.seek(from)) {
        from = 0; // not the file the mark was made in after all
        file.seek(0);
    }
    // Offsets found in `text` are relative to `from`, which is why it is added back below. With
    // from 100 and a newline at index 49, the record's end is 150, the first byte of the next
    // line.
    const QByteArray text = file.readAll();
    qint64 lineStart = 0;
    while (true) {
        const qint64 end = text.indexOf('\n', lineStart);
        if (end < 0) {
            break;
        }
        // A line that is not valid JSON becomes an empty object, has no kind and is passed over
        // like the ordinary error records.
        const QJsonObject record = QJsonDocument::fromJson(text.mid(lineStart, end - lineStart)).object();
        if (record.value(QStringLiteral("kind")).toString() == QLatin1String("signal")) {
            into.append({record, inode, from + end + 1});
        }
        lineStart = end + 1;
    }
}

} // namespace

// recordsPath() reads directory_, so directory_ must stay declared before recordsPathBytes_ in the
// class: members are initialised in that order.
CrashRecorder::CrashRecorder(QString directory, QString release)
    : directory_(std::move(directory)),
      release_(std::move(release)),
      recordsPathBytes_(QFile::encodeName(recordsPath()).toStdString()) {}

QString CrashRecorder::defaultDirectory() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // The base directory spec says a relative value is to be ignored.
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return QDir::cleanPath(base + QStringLiteral("/velmorvpn"));
}

QString CrashRecorder::recordsPath() const {
    return directory_ + QLatin1Char('/') + QLatin1String(kRecordsFile);
}

// Only the last directory is made with mode 0700; missing parents get the usual permissions. Runs
// before each append as well, so a directory removed while the program runs is made again.
void CrashRecorder::prepareDirectory() const {
    const QFileInfo info(directory_);
    if (!QDir().mkpath(info.absolutePath())) {
        throw runtime::PlatformError(QStringLiteral("crash_recorder_unavailable"),
                                     QStringLiteral("cannot make the parent of the records directory"));
    }
    const QByteArray path = QFile::encodeName(directory_);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        throw unavailable(QStringLiteral("cannot make the records directory"));
    }
    // EEXIST above also covers a file or a link of that name. lstat() does not follow links, so a
    // link to a directory is refused too.
    struct stat status {};
    if (::lstat(path.constData(), &status) != 0) {
        throw unavailable(QStringLiteral("cannot read the records directory"));
    }
    if (!S_ISDIR(status.st_mode)) {
        // lstat() succeeded, so errno holds nothing useful for the message until it is set here.
        errno = ENOTDIR;
        throw unavailable(QStringLiteral("the records directory is not a plain directory"));
    }
    if ((status.st_mode & 0077) != 0 && ::chmod(path.constData(), 0700) != 0) {
        throw unavailable(QStringLiteral("cannot restrict the records directory"));
    }
}

// Moves a large records file aside (one previous file is kept), so the records stay bounded.
bool CrashRecorder::rotateIfLarge(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size < kRotateAtBytes) {
        return false;
    }
    const QByteArray previous = QFile::encodeName(directory_ + QLatin1Char('/') + QLatin1String(kPreviousRecordsFile));
    if (::rename(recordsPathBytes_.c_str(), previous.constData()) != 0) {
        return false;
    }
    // The signal handler must follow to the new file.
    if (fatalTarget.fd >= 0 && fatalTarget.path == recordsPathBytes_) {
        // dup3() puts the new file behind the descriptor number the handler already knows, so
        // fatalTarget.fd itself never changes. If the new file cannot be opened, the handler keeps
        // appending to the renamed one.
        const int fresh = openForAppend(recordsPathBytes_);
        if (fresh >= 0) {
            ::dup3(fresh, fatalTarget.fd, O_CLOEXEC);
            ::close(fresh);
        }
    }
    return true;
}

// Opens and closes the file for each record, so no descriptor is held between calls. Failures end
// here as a console line and false, which lets the record functions be called from error paths.
bool CrashRecorder::append(const QByteArray &line) {
    try {
        prepareDirectory();
        int fd = openForAppend(recordsPathBytes_);
        if (fd < 0) {
            throw unavailable(QStringLiteral("cannot open the records file"));
        }
        ::fchmod(fd, 0600);
        if (rotateIfLarge(fd)) {
            ::close(fd);
            fd = openForAppend(recordsPathBytes_);
            if (fd < 0) {
                throw unavailable(QStringLiteral("cannot open the records file"));
            }
        }
        const bool written = writeAll(fd, line.constData(), static_cast<std::size_t>(line.size()));
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            throw unavailable(QStringLiteral("cannot write the records file"));
        }
        return true;
    } catch (const std::exception &error) {
        qWarning().noquote() << QStringLiteral("Crash record not written:") << QString::fromUtf8(error.what());
    } catch (...) {
        qWarning().noquote() << QStringLiteral("Crash record not written");
    }
    return false;
}

runtime::Task<void> CrashRecorder::start() {
    prepareDirectory();
    // Before a rotation moves them: the records the runs before this one left.
    earlierCrashes_ = unreportedSignalRecords();
    const int fd = openForAppend(recordsPathBytes_);
    if (fd < 0) {
        throw unavailable(QStringLiteral("cannot open the records file"));
    }
    ::fchmod(fd, 0600);
    rotateIfLarge(fd);
    ::close(fd);
    co_return;
}

// The try covers building the record, since sanitising and JSON can throw before append() and its
// own handling are reached.
bool CrashRecorder::recordError(const QString &error, const QString &stackTrace, bool fatal, const QString &reason) {
    try {
        QJsonObject record = errorRecord(QStringLiteral("error"), fatal, error);
        insertSanitized(record, QStringLiteral("stack"), stackTrace, kMaxStackLength);
        insertSanitized(record, QStringLiteral("reason"), reason, kMaxErrorLength);
        return append(recordLine(std::move(record), release_));
    } catch (...) {
        qWarning().noquote() << QStringLiteral("Crash record not written");
        return false;
    }
}

bool CrashRecorder::recordFrameworkError(const FrameworkErrorDetails &details) {
    try {
        // An exception object takes precedence; the toolkit's text is used only without one. These
        // records are never marked fatal.
        const QString error = details.exception ? runtime::describeException(details.exception) : details.exceptionText;
        QJsonObject record = errorRecord(QStringLiteral("framework"), false, error);
        insertSanitized(record, QStringLiteral("stack"), details.stackTrace, kMaxStackLength);
        insertSanitized(record, QStringLiteral("library"), details.library, kMaxErrorLength);
        insertSanitized(record, QStringLiteral("context"), details.context, kMaxErrorLength);
        return append(recordLine(std::move(record), release_));
    } catch (...) {
        qWarning().noquote() << QStringLiteral("Crash record not written");
        return false;
    }
}

void CrashRecorder::installFatalSignalHandlers() {
    prepareDirectory();
    const int fd = openForAppend(recordsPathBytes_);
    if (fd < 0) {
        throw unavailable(QStringLiteral("cannot open the records file"));
    }
    ::fchmod(fd, 0600);
    if (fatalTarget.fd >= 0) {
        // Swapped in one step: a handler running now writes to the old file or the new one.
        ::dup3(fd, fatalTarget.fd, O_CLOEXEC);
        ::close(fd);
    } else {
        // The descriptor stays open from here on, because the handler cannot rely on opening a
        // file at the moment of a crash.
        fatalTarget.fd = fd;
    }
    fatalTarget.path = recordsPathBytes_;

    // Built now so that the handler only has to copy bytes. Release 1.2.0 gives
    // ,"release":"1.2.0"} and a newline; without a release only the brace and the newline remain.
    QByteArray tail = QByteArrayLiteral("}\n");
    if (!release_.isEmpty()) {
        // The release as a JSON string: the document's text between its brackets.
        const QByteArray quoted = QJsonDocument(QJsonArray{release_.left(200)}).toJson(QJsonDocument::Compact);
        tail = ",\"release\":" + quoted.mid(1, quoted.size() - 2) + tail;
    }
    const auto length = std::min<std::size_t>(static_cast<std::size_t>(tail.size()), sizeof fatalTarget.tail);
    std::memcpy(fatalTarget.tail, tail.constData(), length);
    fatalTarget.tailLength = length;

    // A stack overflow leaves no stack for the handler: give it one of its own.
    if (!fatalTarget.altStackSet) {
        // An alternate stack that is already set up is kept. sigaltstack() works for the calling
        // thread only, and the memory must not be freed once it is registered.
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
            stack_t own{};
            own.ss_sp = std::malloc(kAltStackBytes);
            own.ss_size = kAltStackBytes;
            if (own.ss_sp && ::sigaltstack(&own, nullptr) == 0) {
                fatalTarget.altStackSet = true;
            } else {
                std::free(own.ss_sp);
            }
        }
    }

    // Done last, when descriptor, tail and stack are ready, since a handler may run as soon as it
    // is installed. SA_ONSTACK selects the alternate stack, and SA_RESETHAND drops the handler on
    // its first entry.
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

// With a mark of file 70 and end 500: if the previous file has inode 70, it is read from 500 and
// then the live file from 0; if the live file has inode 70, only that is read, from 500; otherwise
// the live file is read from 0.
QList<CrashRecorder::EarlierCrash> CrashRecorder::unreportedSignalRecords() const {
    QList<EarlierCrash> found;
    const QString previous = directory_ + QLatin1Char('/') + QLatin1String(kPreviousRecordsFile);
    const auto mark = readMark(directory_ + QLatin1Char('/') + QLatin1String(kReportedMarkFile));
    const auto current = inodeOf(recordsPath());
    const auto old = inodeOf(previous);
    if (mark && old && *old == mark->file && current != old) {
        // Moved aside since the last report: its rest, then the whole new file.
        collectSignalRecords(previous, *old, mark->end, found);
        if (current) {
            collectSignalRecords(recordsPath(), *current, 0, found);
        }
    } else if (current) {
        collectSignalRecords(recordsPath(), *current, mark && mark->file == *current ? mark->end : 0, found);
    }
    return found;
}

// The mark is a single position, so marking a crash also covers those before it; report them
// oldest first. QSaveFile replaces the old mark only on commit(), so a failure before that leaves
// the old one in force.
bool CrashRecorder::markReported(const EarlierCrash &crash) {
    QSaveFile file(directory_ + QLatin1Char('/') + QLatin1String(kReportedMarkFile));
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QByteArray::number(crash.file) + ' ' + QByteArray::number(crash.end) + '\n');
    return file.commit();
}

} // namespace velmor
