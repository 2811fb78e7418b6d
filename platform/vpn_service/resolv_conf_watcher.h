#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace velmor::vpn_service {

// Follows resolv.conf through inotify, so that a rewrite by a network manager, a DHCP client or
// resolvconf is heard of at once:
// - the file itself, written in place through any name (inside a network namespace resolv.conf is
//   a bind mount of a file elsewhere);
// - its directory, where a new file is renamed over it or a link made in its place;
// - when it is a link, the directory of the file it leads to, which resolvconf and network managers
//   replace by a rename.
// `changed` is called once per batch of events that may have changed its text: a write counts
// once its writer closed the file, a new file once it is written and closed, a rename, a removal
// and a new link at once. Reading the file never counts. After each change the watches follow
// whatever resolv.conf is then (a new file, a link that leads elsewhere). When the kernel dropped
// events, everything counts as changed.
class ResolvConfWatcher {
public:
    ResolvConfWatcher(QString path, std::function<void()> changed, std::function<void(const QString &line)> log);
    ~ResolvConfWatcher();
    ResolvConfWatcher(const ResolvConfWatcher &) = delete;
    ResolvConfWatcher &operator=(const ResolvConfWatcher &) = delete;

    // Sets up the watches; false (logged) when inotify is refused.
    bool start();

private:
    // One inotify watch: the file's own (its writes), or a directory's for the names that matter.
    struct Watch {
        bool file = false;
        QByteArray directory;
        QSet<QByteArray> names;
    };

    void arm();
    void readPending();

    QString path_;
    std::function<void()> changed_;
    std::function<void(const QString &line)> log_;
    int fd_ = -1;
    QHash<int, Watch> watches_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace velmor::vpn_service
