/*
 * Checks, on real files in a temporary directory, how the tunnel shares state with its client: the
 * start error file, the JSON defaults and the choice of a global logger. FileManager decides
 * whether the directory may be used, and ErrorNotifier and DefaultsStore work through it, so a
 * refused directory turns their writes into no-ops. Failures are reported through the log, whose
 * error messages the fixture collects for comparison.
 */
#include "shared_container.h"
#include "tunnel_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velmor::tunnel {
namespace {

class SharedContainerTest : public ::testing::Test {
protected:
    // The global logger outlives a single test and the first one configured stays, so it is
    // cleared on both sides of each test.
    SharedContainerTest() { Logger::resetGlobal(); }
    ~SharedContainerTest() override { Logger::resetGlobal(); }

    QByteArray read(const QString &name) const {
        QFile file(dir.filePath(name));
        // The marker keeps an absent file apart from an empty one, which would read as an empty
        // array.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir dir;
    QStringList errors;
    // Only error messages are kept, so an empty list means that no error was logged, not that
    // nothing was. errors is declared before log and so outlives the callback that appends to it.
    TunnelLog log{[this](LogLevel level, const QString &message) {
        if (level == LogLevel::error) {
            errors.append(message);
        }
    }};
};

TEST_F(SharedContainerTest, TheStartErrorFileHoldsTheAttemptAndTheErrorAndNothingElse) {
    const FileManager files(dir.path(), std::nullopt, log);
    ErrorNotifier(QStringLiteral("attempt-\u00e9"), files).notify(QStringLiteral("couldNotSetNetworkSettings"));
    // The attempt id and the error are joined by one newline, with none at the end. The text is
    // UTF-8, so U+00E9 becomes the two bytes c3 a9.
    EXPECT_EQ(read(QStringLiteral("last-error.txt")), QByteArray("attempt-\xc3\xa9\ncouldNotSetNetworkSettings"));
    // Readable by the client's group, whatever the umask.
    EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("last-error.txt"))).permissions() & QFile::ReadOther,
              QFile::ReadOther);

    // Without an attempt id nothing is written, and the error of the earlier attempt stays as it
    // was.
    ErrorNotifier(std::nullopt, files).notify(QStringLiteral("other"));
    EXPECT_EQ(read(QStringLiteral("last-error.txt")), QByteArray("attempt-\xc3\xa9\ncouldNotSetNetworkSettings"));

    ErrorNotifier::removeLastErrorFile(files);
    EXPECT_EQ(read(QStringLiteral("last-error.txt")), QByteArray("<missing>"));
    // Removing it again is silent.
    ErrorNotifier::removeLastErrorFile(files);
    // The direct call returns false for an absent file, yet none of these removals may log an
    // error.
    EXPECT_FALSE(FileManager::deleteFile(dir.path(), QStringLiteral("last-error.txt")));
    EXPECT_TRUE(errors.isEmpty());
    // No temporary files are left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 0);
}

TEST_F(SharedContainerTest, WritesReplaceALinkInsteadOfFollowingIt) {
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath(QStringLiteral("victim"));
    {
        // The inner scope closes the file, so "keep" is on disk before the links to it are made.
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    ASSERT_TRUE(QFile::link(victim, dir.filePath(QStringLiteral("last-error.txt"))));
    ASSERT_TRUE(QFile::link(victim, dir.filePath(QStringLiteral("shared-defaults.json"))));
    const FileManager files(dir.path(), std::nullopt, log);

    ErrorNotifier(QStringLiteral("a"), files).notify(QStringLiteral("b"));
    DefaultsStore(files, QStringLiteral("shared-defaults.json")).setBool(QStringLiteral("vpn_is_connected"), true);

    EXPECT_EQ(read(QStringLiteral("last-error.txt")), QByteArray("a\nb"));
    // isSymLink looks at the directory entry itself, so this proves that a regular file took the
    // link's place. The victim's unchanged content then proves that nothing was written through
    // it.
    EXPECT_FALSE(QFileInfo(dir.filePath(QStringLiteral("last-error.txt"))).isSymLink());
    EXPECT_FALSE(QFileInfo(dir.filePath(QStringLiteral("shared-defaults.json"))).isSymLink());
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("keep"));

    // Removing a link removes the link only.
    ASSERT_TRUE(QFile::link(victim, dir.filePath(QStringLiteral("last-error.txt.link"))));
    EXPECT_TRUE(FileManager::deleteFile(dir.path(), QStringLiteral("last-error.txt.link")));
    EXPECT_TRUE(QFile::exists(victim));
}

TEST_F(SharedContainerTest, AContainerThatOthersCouldChangeIsNotUsed) {
    struct Case {
        const char *name;
        std::optional<QString> directory;
        QString error;
    };
    QTemporaryDir open;
    // QTemporaryDir creates a directory for its owner alone, so the mode is widened by hand to
    // make it writable by everyone.
    ASSERT_EQ(::chmod(open.path().toLocal8Bit().constData(), 0777), 0);
    const QString link = dir.filePath(QStringLiteral("link"));
    // The link points to a directory that is accepted under its own path in the other tests, so
    // being a link is the one reason to refuse it.
    ASSERT_TRUE(QFile::link(dir.path(), link));
    const std::vector<Case> cases = {
        {"no option", std::nullopt, QStringLiteral("Cannot obtain app group ID from bundle")},
        {"missing", dir.filePath(QStringLiteral("absent")), QStringLiteral("Cannot obtain shared folder URL")},
        {"world-writable", open.path(), QStringLiteral("Cannot obtain shared folder URL")},
        {"a link", link, QStringLiteral("Cannot obtain shared folder URL")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, because the comparison below demands exactly one message.
        errors.clear();
        const FileManager files(c.directory, std::nullopt, log);
        EXPECT_FALSE(files.sharedFolderURL());
        EXPECT_EQ(errors, QStringList{c.error});
        // Nothing is written or read then.
        DefaultsStore store(files, QStringLiteral("shared-defaults.json"));
        // The store must accept the call without a usable directory; the value is dropped and the
        // read that follows gives false.
        store.setBool(QStringLiteral("vpn_is_connected"), true);
        EXPECT_FALSE(store.boolValue(QStringLiteral("vpn_is_connected")));
    }
    EXPECT_EQ(QDir(open.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

TEST_F(SharedContainerTest, DefaultsKeepOtherKeysAndSurviveADamagedFile) {
    const FileManager files(dir.path(), std::nullopt, log);
    DefaultsStore store(files, QStringLiteral("shared-defaults.json"));
    EXPECT_FALSE(store.boolValue(QStringLiteral("vpn_is_connected")));
    ASSERT_TRUE(FileManager::writeFileAtomically(dir.path(), QStringLiteral("shared-defaults.json"),
                                                 R"({"last_network_event":{"type":"x"}})"));
    // Setting one key has to read the file, change that key and write the rest back, or the
    // client's last_network_event would be lost.
    store.setBool(QStringLiteral("vpn_is_connected"), true);
    EXPECT_TRUE(store.boolValue(QStringLiteral("vpn_is_connected")));
    const auto object = QJsonDocument::fromJson(read(QStringLiteral("shared-defaults.json"))).object();
    EXPECT_TRUE(object.contains(QStringLiteral("last_network_event")));
    store.remove(QStringLiteral("vpn_is_connected"));
    EXPECT_FALSE(store.boolValue(QStringLiteral("vpn_is_connected")));

    ASSERT_TRUE(FileManager::writeFileAtomically(dir.path(), QStringLiteral("shared-defaults.json"), "not json"));
    // Content that is not JSON reads as if no key were set. The next write replaces it with an
    // object holding just the new key.
    EXPECT_FALSE(store.boolValue(QStringLiteral("vpn_is_connected")));
    store.setBool(QStringLiteral("vpn_is_connected"), false);
    // boolValue gives false for a missing key as well as for a stored false, so the raw bytes are
    // compared to show that the value was written.
    EXPECT_EQ(read(QStringLiteral("shared-defaults.json")), QByteArray(R"({"vpn_is_connected":false})"));
}

TEST_F(SharedContainerTest, TheFirstLoggerWithAPathWins) {
    Logger::configureGlobal(log, QStringLiteral("NET"), std::nullopt);
    // A call without a path logs an error and leaves the global logger unset, so the next call can
    // still configure it.
    EXPECT_EQ(Logger::global(), nullptr);
    EXPECT_EQ(errors,
              QStringList{QStringLiteral("Unable to determine log destination path. Log will not be saved to file.")});
    Logger::configureGlobal(log, QStringLiteral("NET"), dir.filePath(QStringLiteral("tunnel-log.bin")));
    ASSERT_NE(Logger::global(), nullptr);
    EXPECT_EQ(Logger::global()->tag(), QStringLiteral("NET"));
    Logger::configureGlobal(log, QStringLiteral("OTHER"), dir.filePath(QStringLiteral("tunnel-log.bin")));
    // The tag is still "NET": once a logger is set, a later call with a valid path is ignored.
    EXPECT_EQ(Logger::global()->tag(), QStringLiteral("NET"));
    // The path is never opened.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("tunnel-log.bin"))));
}

} // namespace
} // namespace velmor::tunnel
