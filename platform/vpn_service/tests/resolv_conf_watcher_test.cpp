/*
 * Runs ResolvConfWatcher on a scratch tree of real files and links and checks which changes it
 * announces. The fixture's helpers rewrite, replace and relink files; watch() starts a watcher
 * whose callback counts into `changes`, and changedSince and quietFor run the event loop so that
 * notifications can arrive. The first test leads one watcher through a chain of steps, each
 * starting from the files the step before left. The second adds the DNS object that puts the
 * tunnel's text back, and checks that its own writes do not keep the two going forever.
 */
#include "testing/test_driver.h"
#include "vpn_service/network.h"
#include "vpn_service/resolv_conf_watcher.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velmor::vpn_service {
namespace {

using velmor::testing::DriveOptions;

// resolv.conf and its neighbours in a scratch tree, changed the ways network managers, DHCP
// clients and resolvconf change them, with a watcher on etc/resolv.conf.
class ResolvConfWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        for (const char *name : {"etc", "run/manager", "run/other", "mnt"}) {
            ASSERT_TRUE(QDir().mkpath(at(QString::fromLatin1(name))));
        }
    }

    QString at(const QString &name) const { return dir.path() + QLatin1Char('/') + name; }
    QByteArray encoded(const QString &name) const { return QFile::encodeName(at(name)); }

    // Keeps the same inode, so other hard links to the file show the new text too. The file is
    // closed on return, before the caller starts to wait for the watcher.
    void writeInPlace(const QString &name, const QByteArray &content) {
        QFile file(at(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    // A new file renamed over the old one.
    void renameOver(const QString &name, const QByteArray &content) {
        // Written beside its target, so the rename stays within one directory and swaps the file
        // in a single step. The name then leads to a new inode; the old one lives on only while
        // another link or an open descriptor holds it.
        writeInPlace(name + QStringLiteral(".new"), content);
        ASSERT_EQ(::rename(encoded(name + QStringLiteral(".new")), encoded(name)), 0);
    }
    // A new link renamed over whatever is at `name`.
    void linkOver(const QString &name, const QString &target) {
        // symlink fails on a name that exists, so the link is made under another name first.
        // rename then replaces what stands at `name` itself and does not follow it if that is a
        // link.
        ASSERT_EQ(::symlink(encoded(target), encoded(name + QStringLiteral(".link"))), 0);
        ASSERT_EQ(::rename(encoded(name + QStringLiteral(".link")), encoded(name)), 0);
    }
    QByteArray read(const QString &name) const {
        QFile file(at(name));
        // The marker tells a file that cannot be opened from one that is empty.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    void watch(const std::function<void()> &onChange = {}) {
        // The count goes up before onChange runs and carries on from one watcher to the next, so
        // callers compare it with an earlier value or set it back to zero.
        watcher = std::make_unique<ResolvConfWatcher>(
            at(QStringLiteral("etc/resolv.conf")),
            [this, onChange] {
                ++changes;
                if (onChange) {
                    onChange();
                }
            },
            [this](const QString &line) { logged << line; });
        ASSERT_TRUE(watcher->start());
    }

    // Runs the event loop until the watcher has said more than `seen` changes (false when it
    // did not within two seconds), or, with `quietFor`, for that long whatever comes.
    bool changedSince(int seen) {
        DriveOptions options;
        options.autoAdvance = false;
        options.realLimit = std::chrono::milliseconds(2000);
        // `seen` has to be read before the change is made; a notification that arrives before this
        // call then still counts.
        return velmor::testing::driveUntil([&] { return changes > seen; }, options);
    }
    void quietFor(std::chrono::milliseconds span) {
        DriveOptions options;
        options.autoAdvance = false;
        options.realLimit = span;
        // The condition is never met, so the loop runs for the whole span.
        velmor::testing::driveUntil([] { return false; }, options);
    }

    // Declared before the watcher, so the watcher is destroyed first and does not see the tree
    // being deleted.
    QTemporaryDir dir;
    std::unique_ptr<ResolvConfWatcher> watcher;
    int changes = 0;
    QStringList logged;
    const QByteArray managerText = "# from the network manager\nnameserver 192.0.2.53\n";
};

// Each step in turn, on one watcher: whether the watcher says resolv.conf may have changed.
TEST_F(ResolvConfWatcherTest, HearsOfEveryRewriteOfTheTextTheResolverReadsAndOfNothingElse) {
    struct Step {
        const char *what;
        std::function<void()> act;
        bool counts;
    };
    struct Case {
        const char *name;
        bool linked; // etc/resolv.conf a link to run/manager/resolv.conf
        std::vector<Step> steps;
    };
    const QString etcFile = QStringLiteral("etc/resolv.conf");
    const QString managerFile = QStringLiteral("run/manager/resolv.conf");
    const QString otherFile = QStringLiteral("run/other/resolv.conf");
    // The descriptor is opened in one step and closed in the next, so it has to outlive both.
    int pending = -1; // a file made by a writer that has not closed it yet
    const auto hardLink = [this](const QString &from, const QString &to) {
        // link fails if the new name exists, and a later step links the same name again.
        QFile::remove(at(to));
        ASSERT_EQ(::link(encoded(from), encoded(to)), 0);
    };
    const std::vector<Case> cases{
        {"a file",
         false,
         {
             {"read", [&] { read(etcFile); }, false},
             {"written in place", [&] { writeInPlace(etcFile, "nameserver 10.77.0.1\n"); }, true},
             {"another file of its directory written", [&] { writeInPlace(QStringLiteral("etc/hosts"), "x\n"); },
              false},
             {"another file renamed in its directory", [&] { renameOver(QStringLiteral("etc/hosts"), "y\n"); }, false},
             // As a bind mount shows it elsewhere: only the file's own watch sees this.
             {"written through another name",
              [&] {
                  // Both names lead to one inode, so this write changes the text that
                  // etc/resolv.conf gives without touching that name.
                  hardLink(etcFile, QStringLiteral("mnt/resolv.conf"));
                  writeInPlace(QStringLiteral("mnt/resolv.conf"), "nameserver 10.77.0.2\n");
              },
              true},
             {"replaced by a rename", [&] { renameOver(etcFile, "nameserver 10.77.0.3\n"); }, true},
             {"the replaced file written through its other name",
              [&] { writeInPlace(QStringLiteral("mnt/resolv.conf"), "x\n"); }, false},
             {"the new file written through another name",
              [&] {
                  // The rename gave etc/resolv.conf a new inode, while mnt/resolv.conf still led
                  // to the old one. Linked anew, it shows that the watcher has moved on to the new
                  // file.
                  hardLink(etcFile, QStringLiteral("mnt/resolv.conf"));
                  writeInPlace(QStringLiteral("mnt/resolv.conf"), "nameserver 10.77.0.4\n");
              },
              true},
             {"removed", [&] { QFile::remove(at(etcFile)); }, true},
             {"made anew by a writer still writing",
              [&] { pending = ::open(encoded(etcFile), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }, false},
             {"that writer done",
              [&] {
                  // The line is 21 bytes long: 10 for the keyword, 1 for the space, 9 for the
                  // address and 1 for the newline. Creating the empty file was no change to
                  // announce; the text followed by the close is.
                  ASSERT_EQ(::write(pending, "nameserver 10.77.0.5\n", 21), 21);
                  ::close(pending);
              },
              true},
             {"a link in its place", [&] { linkOver(etcFile, managerFile); }, true},
             {"the link's file written", [&] { writeInPlace(managerFile, "nameserver 10.77.0.6\n"); }, true},
         }},
        {"a link",
         true,
         {
             {"its file read", [&] { read(managerFile); }, false},
             {"its file written in place", [&] { writeInPlace(managerFile, "nameserver 10.77.0.1\n"); }, true},
             {"its file replaced by a rename", [&] { renameOver(managerFile, "nameserver 10.77.0.2\n"); }, true},
             {"the new file written in place", [&] { writeInPlace(managerFile, "nameserver 10.77.0.3\n"); }, true},
             {"another file beside its file written",
              [&] { writeInPlace(QStringLiteral("run/manager/other.conf"), "x\n"); }, false},
             {"pointed at another file", [&] { linkOver(etcFile, otherFile); }, true},
             {"the file it led to written", [&] { writeInPlace(managerFile, "nameserver 10.77.0.4\n"); }, false},
             {"the file it leads to written", [&] { writeInPlace(otherFile, "nameserver 10.77.0.5\n"); }, true},
             {"the file it leads to replaced by a rename", [&] { renameOver(otherFile, "nameserver 10.77.0.6\n"); },
              true},
             {"a file in its place", [&] { renameOver(etcFile, "nameserver 10.77.0.7\n"); }, true},
             {"the file it led to replaced by a rename", [&] { renameOver(otherFile, "x\n"); }, false},
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &name : {etcFile, managerFile, otherFile}) {
            // Removes a link itself and not the file it leads to. The first case ends with
            // etc/resolv.conf as a link, and the symlink call of the next would fail if it still
            // stood there.
            QFile::remove(at(name));
        }
        writeInPlace(managerFile, managerText);
        writeInPlace(otherFile, managerText);
        if (c.linked) {
            ASSERT_EQ(::symlink(encoded(managerFile), encoded(etcFile)), 0);
        } else {
            writeInPlace(etcFile, managerText);
        }
        watch();
        // Lets anything left from the setup arrive before the first step is counted.
        quietFor(std::chrono::milliseconds(20));
        for (const auto &step : c.steps) {
            SCOPED_TRACE(step.what);
            // Taken before the step acts. A step that counts waits for its first notification; the
            // quiet time after it then takes in any further ones, so they are not charged to the
            // next step. For a step that does not count, the quiet time is the span in which
            // nothing may come.
            const int seen = changes;
            step.act();
            if (step.counts) {
                EXPECT_TRUE(changedSince(seen));
            }
            quietFor(std::chrono::milliseconds(30));
            if (!step.counts) {
                EXPECT_EQ(changes, seen);
            }
        }
        // Stopped before the next case removes and rewrites the files, which would otherwise count
        // as changes.
        watcher.reset();
    }
    // None of these changes, not even the removal of the file, may make the watcher log anything.
    EXPECT_EQ(logged, QStringList{});
}

// The service's answer to each change: the tunnel's text goes back. Its own writes are changes
// too; they must end in a check that finds the text in place, not in a loop of writes.
TEST_F(ResolvConfWatcherTest, PuttingTheTunnelsTextBackAfterARewriteSettlesAfterOneWrite) {
    struct Case {
        const char *name;
        bool linked;
        std::function<void()> rewrite;
        QString file; // where the text lives
    };
    const QString etcFile = QStringLiteral("etc/resolv.conf");
    const QString managerFile = QStringLiteral("run/manager/resolv.conf");
    const QByteArray lease = "# a new lease\nnameserver 10.77.0.1\n";
    const std::vector<Case> cases{
        {"a file rewritten in place", false, [&] { writeInPlace(etcFile, lease); }, etcFile},
        {"a file replaced by a rename", false, [&] { renameOver(etcFile, lease); }, etcFile},
        {"a link's file rewritten in place", true, [&] { writeInPlace(managerFile, lease); }, managerFile},
        {"a link's file replaced by a rename", true, [&] { renameOver(managerFile, lease); }, managerFile},
    };
    // The backup gets a directory of its own, so that writing it is no event in the directories
    // where resolv.conf and its target live.
    ASSERT_TRUE(QDir().mkpath(at(QStringLiteral("state"))));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(at(etcFile));
        writeInPlace(managerFile, managerText);
        if (c.linked) {
            ASSERT_EQ(::symlink(encoded(managerFile), encoded(etcFile)), 0);
        } else {
            writeInPlace(etcFile, managerText);
        }
        const auto dns = makeResolvConfDns(at(etcFile), at(QStringLiteral("state/resolv.conf.backup")),
                                           [this](const QString &line) { logged << line; });
        int putBack = 0;
        // Counts only the calls in which reassert reports that it acted; a call that finds the
        // tunnel's text in place adds nothing.
        watch([&] { putBack += dns->reassert() ? 1 : 0; });
        // Each of our writes is a change or two (a loop of writes makes hundreds meanwhile).
        dns->apply(QStringLiteral("vtest0"), {QStringLiteral("10.66.0.1")}, {});
        quietFor(std::chrono::milliseconds(100));
        const int afterApply = changes;
        EXPECT_LE(afterApply, 3);
        // The notifications so far came from apply's own write, so each reassert found the text
        // already there.
        EXPECT_EQ(putBack, 0);

        c.rewrite();
        EXPECT_TRUE(changedSince(afterApply));
        quietFor(std::chrono::milliseconds(100));
        // The rewrite brings a change and reassert writes, which makes 1. That write brings
        // another change, but now the text is in place, so the sum stays at 1.
        EXPECT_EQ(putBack, 1);
        EXPECT_LE(changes - afterApply, 5); // the rewrite, then our own write
        // The newlines on both sides make this match a whole line, so a commented-out entry or a
        // longer address would not pass.
        EXPECT_TRUE(read(c.file).contains("\nnameserver 10.66.0.1\n")) << read(c.file).toStdString();

        // The watcher has to go before the restore, which rewrites the file: a live one could
        // answer by putting the tunnel's text back. Its callback also refers to putBack and dns,
        // which end with this round.
        watcher.reset();
        dns->restore();
        // The restore gives back the lease and not the text from before apply, so putting the
        // tunnel's text back must also have saved the rewrite it replaced.
        EXPECT_EQ(read(c.file), lease);
        // The next case checks the count after apply against a fixed limit, so it has to start
        // from zero.
        changes = 0;
    }
}

} // namespace
} // namespace velmor::vpn_service
