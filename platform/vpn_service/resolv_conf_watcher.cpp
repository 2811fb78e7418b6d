/*
 * Turns inotify events around one path into a single callback per batch. Starting opens the
 * descriptor, places the watches and hooks a notifier to it, so the Qt event loop must run for
 * anything to be heard. Each wake-up drains the descriptor, sorts events by the table of watches,
 * places the watches again if a name or inode changed, and calls back last. That table is the
 * shared state: arming replaces it whole, and reading trusts only descriptors found in it.
 */
#include "vpn_service/resolv_conf_watcher.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace velmor::vpn_service {

namespace {

// Writes count at close, so a writer is never met half-way; opening for reading is no event.
constexpr std::uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
// IN_ONLYDIR makes the call fail if the path is no directory. A directory's own removal needs no
// flag here, as the kernel then sends IN_IGNORED.
constexpr std::uint32_t kDirectoryEvents =
    IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;

// lstat looks at the link itself rather than its target; a path that cannot be examined counts as
// no link.
bool isLink(const QByteArray &path) {
    struct stat info {};
    return ::lstat(path.constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

} // namespace

ResolvConfWatcher::ResolvConfWatcher(QString path, std::function<void()> changed,
                                     std::function<void(const QString &line)> log)
    : path_(std::move(path)),
      changed_(std::move(changed)),
      log_(std::move(log)) {}

// The notifier goes first because it polls the descriptor; closing that then frees the kernel's
// watches.
ResolvConfWatcher::~ResolvConfWatcher() {
    notifier_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool ResolvConfWatcher::start() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        if (log_) {
            log_(QStringLiteral("cannot follow changes of %1: %2")
                     .arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
        }
        return false;
    }
    // Watches that cannot be placed do not fail the start: arm leaves them out.
    arm();
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readPending(); });
    return true;
}

// Builds the wanted set from the path as it is now. inotify returns the same descriptor for an
// inode already watched, so when link and target share a directory both names gather in one entry,
// and unchanged watches carry on.
void ResolvConfWatcher::arm() {
    QHash<int, Watch> wanted;
    const auto watchName = [this, &wanted](const QString &file) {
        const QFileInfo info(file);
        const QByteArray directory = QFile::encodeName(info.path());
        const int wd = ::inotify_add_watch(fd_, directory.constData(), kDirectoryEvents);
        if (wd >= 0) {
            wanted[wd].directory = directory;
            wanted[wd].names.insert(QFile::encodeName(info.fileName()));
        }
    };
    watchName(path_);
    const QByteArray encoded = QFile::encodeName(path_);
    if (isLink(encoded)) {
        char target[PATH_MAX];
        // A link to nothing yet: the directory it names, where the file may come.
        watchName(::realpath(encoded.constData(), target) ? QFile::decodeName(target)
                                                          : QFileInfo(path_).symLinkTarget());
    }
    // Through the link, if any: the inode whose text the resolver reads.
    if (const int wd = ::inotify_add_watch(fd_, encoded.constData(), kFileEvents); wd >= 0) {
        wanted[wd].file = true;
    }
    // Old watches go only after the new ones are placed, so a directory wanted before and after is
    // followed without a gap. A file renamed away keeps its inode watch until it is dropped here.
    for (auto it = watches_.cbegin(); it != watches_.cend(); ++it) {
        if (!wanted.contains(it.key())) {
            ::inotify_rm_watch(fd_, it.key());
        }
    }
    watches_ = std::move(wanted);
}

void ResolvConfWatcher::readPending() {
    bool changed = false;
    bool rearm = false;
    // Room for 16 events with the longest names; a read fails when the buffer cannot hold even the
    // next event.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t received = ::read(fd_, buffer, sizeof buffer);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            break;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= received;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char *name = buffer + at + sizeof(inotify_event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (event.mask & IN_Q_OVERFLOW) {
                if (log_) {
                    log_(QStringLiteral("changes of %1 were lost; it counts as changed").arg(path_));
                }
                changed = rearm = true;
                continue;
            }
            const auto watch = watches_.constFind(event.wd);
            if (watch == watches_.cend()) {
                continue; // a watch given up on the last arm
            }
            // The kernel gives a name only for entries inside a watched directory. A directory
            // that vanishes just asks for new watches, while the file itself also counts as
            // changed.
            if (event.len == 0) {
                // The watched file or directory itself: written, or gone from where it was.
                const bool gone = (event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) != 0;
                rearm = rearm || gone;
                changed = changed || (watch->file && (gone || (event.mask & IN_CLOSE_WRITE)));
                continue;
            }
            const QByteArray entry(name, static_cast<qsizetype>(::strnlen(name, event.len)));
            if (!watch->names.contains(entry)) {
                continue;
            }
            if (event.mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) {
                rearm = true;
            }
            // A file just created is still being written: it counts once closed. A link is whole.
            if ((event.mask & IN_CREATE) && !isLink(watch->directory + '/' + entry)) {
                continue;
            }
            changed = true;
        }
    }
    if (rearm) {
        arm();
    }
    // Called after arming, so a change made while the callback reads the file raises a new event.
    if (changed && changed_) {
        changed_();
    }
}

} // namespace velmor::vpn_service
