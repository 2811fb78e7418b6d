// The update check over the package feed: which names are releases, which release is newest,
// and what the check makes of a feed that is newer, equal, redirected, too large or too slow.
// Every feed is a loopback server.

#include "services/update/mac_direct_update_check.h"

#include "api/core/qt_http_adapter.h"
#include "support/real_io.h"
#include "testing/loopback_server.h"
#include "testing/qt_printers.h"
#include "testing/virtual_time.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::runToEnd;

// X.Y.Z marks where the three version numbers stand and [-B] an optional build, so
// velmorvpn_1.2.3-7_amd64.deb reads as 1.2.3 build 7 and velmorvpn_1.2.3_amd64.deb as build 0.
// Everything else in the pattern has to match letter for letter.
const QString kPattern = QStringLiteral("velmorvpn_X.Y.Z[-B]_amd64.deb");
const std::string kDigest(64, 'a');

MacDirectRelease release(int major, int minor, int patch, int build = 0) {
    return MacDirectRelease{major, minor, patch, build};
}

// A checksum-list line as sha256sum writes it: digest, two spaces, name, line feed. For
// velmorvpn_1.3.0_amd64.deb that is 64 + 2 + 25 + 1 = 92 bytes, a figure the size and stall tests
// build on.
std::string line(const std::string &name) {
    return kDigest + "  " + name + "\n";
}

// The installed release is handed over as a callback that returns a captured copy. An empty
// optional plays an app whose own version cannot be read.
MacDirectUpdateCheck checkOf(const QString &url, std::optional<MacDirectRelease> installed) {
    return MacDirectUpdateCheck(MacDirectUpdateCheck::Options{
        .sumsUrl = url,
        .installedRelease = [installed] { return installed; },
        .pattern = ReleaseFilePattern::parse(kPattern),
    });
}

TEST(MacDirectReleaseTest, TextsAndOrder) {
    // The three texts treat the build differently: version() leaves it out, id() writes it even
    // when it is 0, and label() shows it in brackets but drops it when it is 0.
    EXPECT_EQ(release(1, 2, 3).version(), QStringLiteral("1.2.3"));
    EXPECT_EQ(release(1, 2, 3).id(), QStringLiteral("1.2.3-0"));
    EXPECT_EQ(release(1, 2, 3).label(), QStringLiteral("1.2.3"));
    EXPECT_EQ(release(1, 2, 3, 7).id(), QStringLiteral("1.2.3-7"));
    EXPECT_EQ(release(1, 2, 3, 7).label(), QStringLiteral("1.2.3 (7)"));
    // Numbers decide, not characters: as text, 1.10.0 would sort before 1.9.9. The build counts
    // last, so build 99 of 1.2.3 still lies below a plain 1.2.4.
    EXPECT_LT(release(1, 9, 9), release(1, 10, 0));
    EXPECT_LT(release(1, 2, 3, 5), release(1, 2, 3, 7));
    EXPECT_LT(release(1, 2, 3, 99), release(1, 2, 4));
    EXPECT_EQ(release(2, 0, 1), release(2, 0, 1, 0));
}

TEST(MacDirectReleaseTest, InstalledVersionAndBuild) {
    struct Case {
        const char *version;
        const char *build;
        std::optional<MacDirectRelease> expected;
    };
    // An empty build means 0, but a build that is not all digits voids the whole release and does
    // not fall back to 0. The version needs exactly three numbers, and five digits in one are too
    // many. The trailing line feed is a case of its own because a regular expression ending in $
    // would also match just before it.
    const Case cases[] = {
        {"1.2.3", "", release(1, 2, 3)}, {"1.2.3", "5", release(1, 2, 3, 5)}, {"0.1.0", "", release(0, 1, 0)},
        {"1.2", "", std::nullopt},       {"1.2.3.4", "", std::nullopt},       {"1.2.3\n", "", std::nullopt},
        {"12345.1.1", "", std::nullopt}, {"v1.2.3", "", std::nullopt},        {"1.2.3", "5a", std::nullopt},
        {"1.2.3", "-5", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " / " + c.build);
        EXPECT_EQ(MacDirectRelease::fromApp(QString::fromLatin1(c.version), QString::fromLatin1(c.build)), c.expected);
    }
}

TEST(MacDirectReleaseTest, FilePatternsOfTheBuildSetting) {
    struct Case {
        const char *pattern;
        const char *name;
        std::optional<MacDirectRelease> expected; // for a pattern that parses
        bool parses = true;
    };
    // A name has to match from its first to its last character and in the same case, so a prefix,
    // a .sig suffix or a trailing line feed gives none. One build digit passes and seven do not. A
    // pattern without a build part refuses a name that has one. The last four patterns do not
    // parse: no version, two versions, and a bracket left open before the version or around the
    // build.
    const Case cases[] = {
        {"velmorvpn_X.Y.Z[-B]_amd64.deb", "velmorvpn_1.2.3_amd64.deb", release(1, 2, 3)},
        {"velmorvpn_X.Y.Z[-B]_amd64.deb", "velmorvpn_1.2.3-7_amd64.deb", release(1, 2, 3, 7)},
        {"velmorvpn_X.Y.Z[-B]_amd64.deb", "velmorvpn_1.2.3-1234567_amd64.deb", std::nullopt},
        {"velmorvpn_X.Y.Z[-B]_amd64.deb", "Velmorvpn_1.2.4_amd64.deb", std::nullopt},
        {"velmorvpn_X.Y.Z[-B]_amd64.deb", "velmorvpn_1.2.4_amd64.deb.sig", std::nullopt},
        {"velmorvpn_X.Y.Z[-B]_amd64.deb", "velmorvpn_1.2.4_arm64.deb", std::nullopt},
        {"velmorvpn_X.Y.Z[-B]_amd64.deb", "velmorvpn_12345.1.1_amd64.deb", std::nullopt},
        {"velmorvpn_X.Y.Z[-B]_amd64.deb", "velmorvpn_1.2.4_amd64.deb\n", std::nullopt},
        {"velmorvpn_X.Y.Z[-B]_amd64.deb", "xvelmorvpn_1.2.4_amd64.deb", std::nullopt},
        // Characters of regular expressions are plain text in a pattern.
        {"v(X.Y.Z).tar.gz", "v(1.2.3).tar.gz", release(1, 2, 3)},
        {"v(X.Y.Z).tar.gz", "v(1.2.3)xtarxgz", std::nullopt},
        {"v(X.Y.Z).tar.gz", "v(1.2.3-4).tar.gz", std::nullopt},
        {"app-X.Y.Z[+B].pkg", "app-1.2.3+9.pkg", release(1, 2, 3, 9)},
        {"no version here", "", std::nullopt, false},
        {"X.Y.Z-X.Y.Z", "", std::nullopt, false},
        {"a[X.Y.Z", "", std::nullopt, false},
        {"a_X.Y.Z[-B", "", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        const auto pattern = ReleaseFilePattern::parse(QString::fromLatin1(c.pattern));
        ASSERT_EQ(pattern.has_value(), c.parses);
        if (pattern) {
            EXPECT_EQ(pattern->match(QString::fromLatin1(c.name)), c.expected);
        }
    }
    // The build's own pattern is the default one.
    EXPECT_EQ(MacDirectRelease::fromFileName(QStringLiteral("velmorvpn_1.2.3-7_amd64.deb")), release(1, 2, 3, 7));
}

TEST(MacDirectReleaseTest, NewestReleaseOfAList) {
    struct Case {
        const char *name;
        std::string list;
        std::optional<MacDirectRelease> expected;
    };
    // The blanks case mixes CR LF, an empty line and single carriage returns as line ends, a tab
    // as the gap, the * that sha256sum puts before names read in binary mode, and a last line
    // without an end. Three names come out of it, 1.0.1, 1.0.2 and 1.0.3, so a parser that lost
    // the last line would answer 1.0.2.
    const Case cases[] = {
        {"a build beats the same version without",
         line("velmorvpn_1.2.3_amd64.deb") + line("velmorvpn_1.2.3-7_amd64.deb"), release(1, 2, 3, 7)},
        {"numbers compare as numbers", line("velmorvpn_1.10.0_amd64.deb") + line("velmorvpn_1.9.9_amd64.deb"),
         release(1, 10, 0)},
        {"other files are skipped",
         line("velmorvpn_1.2.3_amd64.deb") + line("velmorvpn_1.2.4_amd64.deb.sig") + line("velmorvpn_1.2.5_arm64.deb") +
             line("velmorvpn_12345.1.1_amd64.deb"),
         release(1, 2, 3)},
        {"a name without a digest counts", "velmorvpn_2.0.0_amd64.deb\n" + line("velmorvpn_1.0.0_amd64.deb"),
         release(2, 0, 0)},
        {"carriage returns and blanks",
         "  " + kDigest + "\t velmorvpn_1.0.1_amd64.deb  \r\n\r" + kDigest + " *velmorvpn_1.0.2_amd64.deb\r" + kDigest +
             " velmorvpn_1.0.3_amd64.deb",
         release(1, 0, 3)},
        {"nothing but other files", line("README") + line("velmorvpn.deb"), std::nullopt},
        {"empty", "", std::nullopt},
    };
    const auto check = checkOf(QStringLiteral("http://127.0.0.1:1/"), release(1, 0, 0));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check.newestRelease(QString::fromStdString(c.list)), c.expected);
    }
}

class UpdateCheckTest : public testing::VirtualTimeTest {
protected:
    // The check is a local that outlives the task it started, because runToEnd returns after the
    // task has finished. kRealIo is passed since the feed answers over real sockets while the
    // fixture's clock is virtual.
    std::optional<MacDirectRelease> newerFrom(const std::string &url, std::optional<MacDirectRelease> installed) {
        auto check = checkOf(QString::fromStdString(url), installed);
        return runToEnd(check.newerRelease(), testing::kRealIo);
    }
};

TEST_F(UpdateCheckTest, FeedAnswersGiveANewerReleaseOrNone) {
    // A list of exactly `size` bytes that names 1.3.0 first.
    const auto listOfSize = [](std::size_t size) {
        // Starts with the 92-byte name line, adds 65-byte filler lines while a whole one fits,
        // then pads with single characters: for 65536 that is 92 + 1006 * 65 = 65482, plus 54. The
        // size must be at least 92, because the last subtraction is unsigned.
        std::string list = line("velmorvpn_1.3.0_amd64.deb");
        while (list.size() + 65 <= size) {
            list += std::string(64, '#') + "\n";
        }
        list += std::string(size - list.size(), '#');
        return list;
    };
    ASSERT_EQ(listOfSize(65536).size(), 65536u);
    ASSERT_EQ(listOfSize(65537).size(), 65537u);
    struct Case {
        const char *name;
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<MacDirectRelease> installed;
        std::optional<MacDirectRelease> expected;
    };
    // Offers 9.0.0, newer than anything installed here, so a redirect that was followed would show
    // both in the result and in this server's request count.
    LoopbackServer elsewhere;
    elsewhere.respond("/linux/SHA256SUMS", 200, line("velmorvpn_9.0.0_amd64.deb"));
    const std::string moved = elsewhere.baseUrl() + "/linux/SHA256SUMS";
    // The 404, over-cap and unreadable-version rows carry lists that name a newer release, so it
    // is the status, the size or the installed version that decides, not the body. The cap itself
    // is inclusive: 65536 bytes pass and 65537 do not.
    const Case cases[] = {
        {"a newer build of the same version",
         200,
         line("velmorvpn_1.2.3_amd64.deb") + line("velmorvpn_1.2.3-7_amd64.deb"),
         {},
         release(1, 2, 3, 5),
         release(1, 2, 3, 7)},
        {"the same release is not newer", 200, line("velmorvpn_1.2.3_amd64.deb"), {}, release(1, 2, 3), std::nullopt},
        {"an older release", 200, line("velmorvpn_1.2.2_amd64.deb"), {}, release(1, 2, 3), std::nullopt},
        {"a redirect is not followed", 301, "", {{"Location", moved}}, release(1, 2, 3), std::nullopt},
        {"a temporary redirect either", 302, "", {{"Location", moved}}, release(1, 2, 3), std::nullopt},
        {"not found", 404, line("velmorvpn_9.0.0_amd64.deb"), {}, release(1, 2, 3), std::nullopt},
        {"a list at the cap", 200, listOfSize(65536), {}, release(1, 2, 3), release(1, 3, 0)},
        {"a list over the cap", 200, listOfSize(65537), {}, release(1, 2, 3), std::nullopt},
        {"a huge list", 200, listOfSize(4 * 1024 * 1024), {}, release(1, 2, 3), std::nullopt},
        {"bytes that are no text around a name",
         200,
         "\xff\xfe\x80\n" + line("velmorvpn_1.3.0_amd64.deb") + "\xc3\n",
         {},
         release(1, 2, 3),
         release(1, 3, 0)},
        {"an installed version that cannot be read",
         200,
         line("velmorvpn_9.0.0_amd64.deb"),
         {},
         std::nullopt,
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer feed;
        feed.on("/linux/SHA256SUMS", [&c](const testing::RecordedRequest &) {
            return testing::LoopbackResponse{c.status, c.body, "text/plain", c.headers};
        });
        EXPECT_EQ(newerFrom(feed.baseUrl() + "/linux/SHA256SUMS", c.installed), c.expected);
        // Without a readable installed version there is nothing to compare with, and the feed is
        // not even asked.
        EXPECT_EQ(feed.requestCount(), c.installed ? 1u : 0u);
        if (feed.requestCount() == 1) {
            EXPECT_EQ(feed.requests().front().method, "GET");
        }
    }
    EXPECT_EQ(elsewhere.requestCount(), 0u) << "a redirect reached another address";
}

// Answers with the head and the first `sent` bytes of a longer body, then says nothing more.
class StallingFeed {
public:
    explicit StallingFeed(std::size_t sent) {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this, sent] {
            while (QTcpSocket *socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, sent] {
                    socket->readAll();
                    // The promised length is far beyond what is sent and the socket stays open, so
                    // the client has to keep waiting for the rest.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10000000\r\n\r\n");
                    std::string body = line("velmorvpn_1.3.0_amd64.deb");
                    // Taking the larger size keeps the 92-byte name line whole: 100 gives it 8
                    // filler bytes, 70000 goes past the 65536-byte cap.
                    body.resize(std::max(body.size(), sent), '#');
                    socket->write(QByteArray::fromStdString(body));
                });
            }
        });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/linux/SHA256SUMS"; }

private:
    QTcpServer server_;
};

TEST_F(UpdateCheckTest, StallsAreBoundedAndTheCapHoldsWhileReading) {
    const testing::DriveOptions quickIo{
        .realQuiet = 50ms,
        .realBusy = [] { return QtHttpAdapter::inFlightInProcess() > 0; },
        .busyQuiet = 300ms,
    };
    struct Case {
        const char *name;
        std::function<std::string()> url;
        runtime::Duration atLeast;
        runtime::Duration below;
    };
    testing::SilentListener silent;
    // The whole name line of 1.3.0 arrives before the stall, yet no release is expected: a body
    // that did not finish is not used.
    StallingFeed halfway(100);
    StallingFeed pastTheCap(70000);
    // Both stalls have to end at ten seconds on the fixture's clock, with less than a second of
    // slack; the upper bound of one second for the last row tells a cut at the cap from a
    // time-out.
    const Case cases[] = {
        {"no answer at all", [&] { return silent.url() + "/linux/SHA256SUMS"; }, 10s, 11s},
        {"the body stops half-way", [&] { return halfway.url(); }, 10s, 11s},
        // Cut off once past the cap, without waiting for the rest.
        {"the body passes the cap, then stops", [&] { return pastTheCap.url(); }, 0s, 1s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = scheduler.monotonic();
        auto check = checkOf(QString::fromStdString(c.url()), release(1, 2, 3));
        EXPECT_EQ(runToEnd(check.newerRelease(), quickIo), std::nullopt);
        const auto waited = scheduler.monotonic() - began;
        EXPECT_GE(waited, std::chrono::nanoseconds(c.atLeast));
        EXPECT_LT(waited, std::chrono::nanoseconds(c.below));
    }
}

} // namespace
} // namespace velmor
