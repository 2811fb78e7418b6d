/*
 * Checks that an error ends up as a private JSON line on disk and as a scrubbed envelope at an
 * ingest server, and that reporting never harms the caller. A loopback HTTP server plays the
 * service: it answers in real time, while send limits and back-off run on virtual time. Fatal
 * signals are raised in forked children, whose records the parent reads back. The later fixtures
 * join both halves: signal records of earlier runs are sent at the next start, and the
 * process-wide `Crashlytics` instance feeds recorder and client from one call. That instance
 * outlives each test, so it must be detached before the fixture's objects go.
 */
#include "analytics/crash_recorder.h"
#include "analytics/crash_report_client.h"
#include "analytics/crashlytics.h"
#include "runtime/errors.h"
#include "testing/console_capture.h"
#include "testing/loopback_server.h"
#include "testing/virtual_time.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::DriveOptions;
using testing::LoopbackResponse;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Started;

// Has the shape the parser accepts, 32 lowercase hexadecimal digits; the address test below
// derives refused keys from it by changing the case or dropping the last digit.
const QString kKey = QStringLiteral("0123456789abcdef0123456789abcdef");
// The 42 is the project at the end of the address built by `dsnOf()`; the client turns `/42` into
// this path.
const std::string kIngestPath = "/api/42/envelope/";

// Sockets answer in real time: virtual time moves only when a test says so.
DriveOptions realIo() {
    DriveOptions options;
    options.autoAdvance = false;
    // A bound in real time, so a socket that never answers fails the test instead of hanging it.
    // It is unrelated to the client's own limit, which runs on the virtual clock.
    options.realLimit = 10s;
    return options;
}

// The port is known once the server exists, so the address is built from the live object. Plain
// HTTP is accepted here because the host is the loopback.
QString dsnOf(const LoopbackServer &server) {
    return QStringLiteral("http://%1@127.0.0.1:%2/42").arg(kKey).arg(server.port());
}

// The three lines of a request body in order: envelope header, item header, and the event itself.
struct Envelope {
    QJsonObject header;
    QJsonObject item;
    QJsonObject event;
};

// Splitting at newlines works because compact JSON has no raw line breaks; a newline inside a
// string is escaped.
Envelope envelopeOf(const RecordedRequest &request) {
    const auto lines = QByteArray::fromStdString(request.body).split('\n');
    // A fatal assertion cannot be used in a function that returns a value, so the size is checked
    // again below to avoid indexing past the end. The empty objects then fail the caller's checks.
    EXPECT_GE(lines.size(), 3);
    if (lines.size() < 3) {
        return {};
    }
    return {QJsonDocument::fromJson(lines[0]).object(), QJsonDocument::fromJson(lines[1]).object(),
            QJsonDocument::fromJson(lines[2]).object()};
}

// A missing key at any step gives an empty object or array and not an error, so an event without
// breadcrumbs reads as an empty list.
QJsonArray breadcrumbsOf(const QJsonObject &event) {
    return event.value("breadcrumbs").toObject().value("values").toArray();
}

// On an event without exceptions this yields an empty object, whose fields then compare unequal to
// the expected text.
QJsonObject firstException(const QJsonObject &event) {
    return event.value("exception").toObject().value("values").toArray().at(0).toObject();
}

// A missing file gives an empty list. The empty piece after the final newline is skipped, but a
// line that does not parse still adds an empty object, so it shows up in the size checks.
QList<QJsonObject> recordsIn(const QString &path) {
    QFile file(path);
    QList<QJsonObject> records;
    if (!file.open(QIODevice::ReadOnly)) {
        return records;
    }
    for (const auto &line : file.readAll().split('\n')) {
        if (!line.isEmpty()) {
            records.append(QJsonDocument::fromJson(line).object());
        }
    }
    return records;
}

mode_t modeOf(const QString &path) {
    // Zeroed first, so a path that cannot be examined reads as mode 0 and fails the comparison.
    struct stat status {};
    ::stat(QFile::encodeName(path).constData(), &status);
    // The mask removes the file type bits and keeps the permissions along with setuid, setgid and
    // sticky, so directories and files compare against plain modes.
    return status.st_mode & 07777;
}

class CrashReportClientTest : public testing::VirtualTimeTest {
protected:
    CrashReportClient::Options options() {
        CrashReportClient::Options options;
        options.dsn = dsnOf(server);
        options.environment = QStringLiteral("beta");
        options.release = QStringLiteral("velmorvpn@1.2.3");
        return options;
    }

    // Runs one capture to its end and returns the client's own answer: true when the server
    // accepted the event, false when it was refused, dropped or held back.
    bool capture(CrashReportClient &client, const char *what = "boom") {
        return testing::runToEnd(client.captureException(std::make_exception_ptr(std::runtime_error(what))), realIo());
    }

    LoopbackServer server;
};

TEST(CrashReportDsnTest, AcceptsHttpsAndLoopbackHttpOnly) {
    struct Case {
        QString dsn;
        QString envelopeUrl; // empty: refused
    };
    const QString key = kKey;
    // Outer spaces are trimmed, and a path before the project stays in front of `/api`: `/relay/7`
    // becomes `/relay/api/7/envelope/`. Plain HTTP needs a host that is exactly a loopback name,
    // so one that merely begins like it is refused. A password beside the key and a missing or
    // non-numeric project are refused too.
    const std::vector<Case> cases = {
        {"https://" + key + "@o1.ingest.example/123", "https://o1.ingest.example/api/123/envelope/"},
        {" https://" + key + "@ingest.example:8443/relay/7 ", "https://ingest.example:8443/relay/api/7/envelope/"},
        {"http://" + key + "@127.0.0.1:9000/5", "http://127.0.0.1:9000/api/5/envelope/"},
        {"http://" + key + "@localhost/5", "http://localhost/api/5/envelope/"},
        {"http://" + key + "@[::1]:9/5", "http://[::1]:9/api/5/envelope/"},
        {"http://" + key + "@ingest.example/5", ""},
        {"http://" + key + "@127.0.0.1.example/5", ""},
        {"ftp://" + key + "@ingest.example/5", ""},
        {"", ""},
        {"https://ingest.example/5", ""},
        {"https://" + key.toUpper() + "@ingest.example/5", ""},
        {"https://" + key.left(31) + "@ingest.example/5", ""},
        {"https://" + key + ":hunter2@ingest.example/5", ""},
        {"https://" + key + "@ingest.example/", ""},
        {"https://" + key + "@ingest.example/project", ""},
    };
    for (const auto &c : cases) {
        QString problem;
        const auto dsn = CrashReportDsn::parse(c.dsn, &problem);
        EXPECT_EQ(dsn ? dsn->envelopeUrl.toString() : QString(), c.envelopeUrl) << c.dsn.toStdString();
        // Exactly one of the two is set: a refused address comes with an explanation, and an
        // accepted one leaves `problem` empty.
        EXPECT_EQ(problem.isEmpty(), dsn.has_value()) << c.dsn.toStdString();
        if (dsn) {
            EXPECT_EQ(dsn->publicKey, key);
        }
    }
}

TEST_F(CrashReportClientTest, UnacceptableAddressSendsNothing) {
    auto settings = options();
    // Host and port are those of a running server and just the key is unacceptable, so a request
    // count of zero means that nothing was sent, not that nothing could be reached.
    settings.dsn = QStringLiteral("http://%1@127.0.0.1:%2/42").arg(kKey.toUpper()).arg(server.port());
    CrashReportClient client(settings);
    ConsoleCapture console;
    EXPECT_FALSE(client.start());
    // The refusal is told once, at start; the capture is made after this check and simply answers
    // false.
    EXPECT_EQ(console.lines().size(), 1);
    EXPECT_FALSE(client.isSending());
    EXPECT_FALSE(capture(client));
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(CrashReportClientTest, ScrubbedEventWithBreadcrumbsReachesTheIngestEndpoint) {
    server.respond(kIngestPath, 200, R"({"id":"x"})");
    CrashReportClient client(options());
    ASSERT_TRUE(client.start());
    // This tag is masked because of its name, as its value has no telling pattern; `screen` beside
    // it must come through unchanged.
    client.setTag(QStringLiteral("session_token"), QStringLiteral("tag-secret"));
    client.setTag(QStringLiteral("screen"), QStringLiteral("home"));
    // Covers two kinds of masking: a `password=` pair inside free text, and a value whose key is
    // `token`. The number under `attempt` must stay a number.
    client.addBreadcrumb({QStringLiteral("auth"),
                          runtime::BreadcrumbLevel::warning,
                          QStringLiteral("retry with password=hunter2"),
                          {{QStringLiteral("token"), QStringLiteral("crumb-secret")}, {QStringLiteral("attempt"), 3}}});

    EXPECT_TRUE(testing::runToEnd(
        client.captureException(std::make_exception_ptr(runtime::PlatformError(
                                    QStringLiteral("sign_in"), QStringLiteral("failed for token=s3cr3t"))),
                                QStringLiteral("#0 inner\n#1 outer")),
        realIo()));

    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, kIngestPath);
    EXPECT_NE(request.header("X-Sentry-Auth").find("sentry_key=" + kKey.toStdString()), std::string::npos);
    EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
    // Searching the raw body finds a leak in any field, including ones that the checks below do
    // not look at.
    for (const char *secret : {"hunter2", "crumb-secret", "s3cr3t", "tag-secret"}) {
        EXPECT_EQ(request.body.find(secret), std::string::npos) << secret;
    }

    const auto envelope = envelopeOf(request);
    const auto &event = envelope.event;
    EXPECT_EQ(envelope.header.value("event_id"), event.value("event_id"));
    EXPECT_EQ(event.value("event_id").toString().size(), 32);
    EXPECT_EQ(envelope.item.value("type").toString(), "event");
    // The item header announces the payload's size in bytes. Serialising the parsed event again
    // gives the same size because QJsonObject keeps its keys sorted and both sides use the compact
    // form.
    EXPECT_EQ(envelope.item.value("length").toInt(), QJsonDocument(event).toJson(QJsonDocument::Compact).size());
    EXPECT_EQ(event.value("environment").toString(), "beta");
    EXPECT_EQ(event.value("release").toString(), "velmorvpn@1.2.3");
    EXPECT_EQ(event.value("tags").toObject().value("session_token").toString(), "***");
    EXPECT_EQ(event.value("tags").toObject().value("screen").toString(), "home");

    const auto exception = firstException(event);
    // The type is the readable C++ name with its namespaces; the value below joins the error's
    // code and its scrubbed message.
    EXPECT_EQ(exception.value("type").toString(), "velmor::runtime::PlatformError");
    EXPECT_EQ(exception.value("value").toString(), "sign_in: failed for token=***");
    const auto frames = exception.value("stacktrace").toObject().value("frames").toArray();
    ASSERT_EQ(frames.size(), 2);
    // The trace is passed innermost first, but the event lists frames the other way round: `#0
    // inner` moves from the first place to index 1.
    EXPECT_EQ(frames.at(1).toObject().value("function").toString(), "#0 inner"); // innermost last

    const auto crumbs = breadcrumbsOf(event);
    ASSERT_EQ(crumbs.size(), 1);
    const auto crumb = crumbs.at(0).toObject();
    EXPECT_EQ(crumb.value("category").toString(), "auth");
    EXPECT_EQ(crumb.value("level").toString(), "warning");
    EXPECT_EQ(crumb.value("message").toString(), "retry with password=***");
    EXPECT_EQ(crumb.value("data").toObject().value("token").toString(), "***");
    EXPECT_EQ(crumb.value("data").toObject().value("attempt").toInt(), 3);
    // The stamp comes from the virtual clock, which has not moved because this test never advances
    // it.
    EXPECT_EQ(crumb.value("timestamp").toString(), "2026-01-01T00:00:00.000Z");
}

TEST_F(CrashReportClientTest, KeepsTheNewestBreadcrumbsAndBoundsTheBody) {
    server.respond(kIngestPath, 200);
    auto settings = options();
    settings.maxBodyBytes = 16 * 1024;
    CrashReportClient client(settings);
    ASSERT_TRUE(client.start());
    // Makes the small limit bite: the newest 100 crumbs carry at least 100 * 200 = 20000 bytes of
    // filler, more than the 16384 allowed, so the count limit alone would not be enough.
    const QString filler(200, QLatin1Char('x'));
    for (int i = 0; i < 150; ++i) {
        client.addBreadcrumb({QStringLiteral("vpn.status"),
                              runtime::BreadcrumbLevel::info,
                              QStringLiteral("crumb %1").arg(i),
                              {{QStringLiteral("note"), filler}}});
    }
    EXPECT_TRUE(capture(client, "body bound"));

    auto bounded = options();
    // The same crumbs with a limit too large to matter, which leaves the count limit alone: of
    // crumbs 0 to 149 the last 100 stay, 50 to 149.
    bounded.maxBodyBytes = 1024 * 1024;
    CrashReportClient roomy(bounded);
    ASSERT_TRUE(roomy.start());
    for (int i = 0; i < 150; ++i) {
        roomy.addBreadcrumb({QStringLiteral("vpn.status"),
                             runtime::BreadcrumbLevel::info,
                             QStringLiteral("crumb %1").arg(i),
                             {{QStringLiteral("note"), filler}}});
    }
    EXPECT_TRUE(capture(roomy, "all kept"));

    ASSERT_EQ(server.requestCount(), 2u);
    const auto small = server.requests()[0];
    EXPECT_LE(small.body.size(), 16u * 1024);
    const auto smallEvent = envelopeOf(small).event;
    // Breadcrumbs are given up to fit the limit, never the error itself.
    EXPECT_EQ(firstException(smallEvent).value("value").toString(), "body bound");
    const auto smallCrumbs = breadcrumbsOf(smallEvent);
    ASSERT_FALSE(smallCrumbs.isEmpty());
    // Fewer than the count limit of 100, which shows that the body limit removed more; the last
    // crumb is still the newest one.
    EXPECT_LT(smallCrumbs.size(), 100);
    EXPECT_EQ(smallCrumbs.last().toObject().value("message").toString(), "crumb 149");

    // Each capture ran to its end before the next began, so the second request is the roomy
    // client's.
    const auto allCrumbs = breadcrumbsOf(envelopeOf(server.requests()[1]).event);
    ASSERT_EQ(allCrumbs.size(), 100);
    EXPECT_EQ(allCrumbs.first().toObject().value("message").toString(), "crumb 50");
    EXPECT_EQ(allCrumbs.last().toObject().value("message").toString(), "crumb 149");
}

TEST_F(CrashReportClientTest, FailedSendsAnswerFalseAndNeverThrow) {
    enum class Fault { serverError, redirect, serverDown, noAnswer };
    struct Case {
        const char *label;
        Fault fault;
        std::size_t expectedRequests;
    };
    const std::vector<Case> cases = {
        {"500", Fault::serverError, 1},
        {"redirect is not followed", Fault::redirect, 1},
        {"server down", Fault::serverDown, 0},
        {"no answer within the limit", Fault::noAnswer, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case has its own server, because one of them stops it and the request counts must
        // not add up.
        LoopbackServer ingest;
        auto settings = options();
        settings.dsn = dsnOf(ingest);
        switch (c.fault) {
        case Fault::serverError:
            ingest.respond(kIngestPath, 500, "broken");
            break;
        case Fault::redirect:
            ingest.on(kIngestPath, [](const RecordedRequest &) {
                return LoopbackResponse{307, {}, "text/plain", {{"Location", "/elsewhere"}}};
            });
            // Would answer 200 if the client followed the redirect, making the send succeed with
            // two requests; one request and a false answer prove that it did not.
            ingest.respond("/elsewhere", 200);
            break;
        case Fault::serverDown:
            ingest.stop();
            break;
        case Fault::noAnswer:
            ingest.on(kIngestPath, [](const RecordedRequest &) {
                return LoopbackResponse{200, {}, "text/plain", {}, 60s};
            });
            break;
        }
        CrashReportClient client(settings);
        ASSERT_TRUE(client.start());
        Started<bool> send(client.captureException(std::make_exception_ptr(std::runtime_error("lost"))));
        if (c.fault == Fault::noAnswer) {
            // Time may move only after the request has arrived. Advancing earlier could end the
            // send before the server saw it, and the expected count of one would fail.
            ASSERT_TRUE(testing::driveUntil([&] { return ingest.requestCount() == 1; }, realIo()));
            testing::flush(realIo());
            // Without an answer the send must still be waiting; it ends through the time limit and
            // not by failing early.
            EXPECT_FALSE(send.done());
            // Reaches the client's limit on the virtual clock, long before the 60s for which the
            // answer is held back.
            scheduler.advance(10s);
        }
        ASSERT_TRUE(testing::driveUntil([&] { return send.done(); }, realIo()));
        EXPECT_FALSE(send.failed());
        EXPECT_FALSE(send.value());
        EXPECT_EQ(ingest.requestCount(), c.expectedRequests);
    }
    // Failed sends are an answer to the caller and not errors of the program, so nothing may reach
    // the process's reporter.
    EXPECT_TRUE(reporter.reports.empty());
}

TEST_F(CrashReportClientTest, ClientGoneWhileSendingEndsTheSendQuietly) {
    server.on(kIngestPath, [](const RecordedRequest &) { return LoopbackResponse{200, {}, "text/plain", {}, 60s}; });
    auto client = std::make_unique<CrashReportClient>(options());
    ASSERT_TRUE(client->start());
    Started<bool> send(client->captureException(std::make_exception_ptr(std::runtime_error("late"))));
    // Waiting for the request makes sure the client is destroyed in the middle of the exchange and
    // not before it began.
    ASSERT_TRUE(testing::driveUntil([&] { return server.requestCount() == 1; }, realIo()));

    // The pending send outlives the client here. It has to finish without touching the destroyed
    // object, and with false, since nobody learned whether the event was taken.
    client.reset();
    ASSERT_TRUE(testing::driveUntil([&] { return send.done(); }, realIo()));
    EXPECT_FALSE(send.failed());
    EXPECT_FALSE(send.value());
    EXPECT_TRUE(reporter.reports.empty());
}

TEST_F(CrashReportClientTest, BacksOffWhileTheServiceAsksForIt) {
    server.on(kIngestPath, [](const RecordedRequest &) {
        return LoopbackResponse{429, {}, "text/plain", {{"Retry-After", "30"}}};
    });
    CrashReportClient client(options());
    ASSERT_TRUE(client.start());
    EXPECT_FALSE(capture(client));
    // The second capture comes within the 30 seconds asked for, so it is refused locally and the
    // server's count stays at one.
    EXPECT_FALSE(capture(client));
    EXPECT_EQ(server.requestCount(), 1u);

    // The server accepts again from here on, so the refusal at 29s can only be the client's own
    // waiting; one second later, at 30s exactly, the event goes out.
    server.respond(kIngestPath, 200);
    scheduler.advance(29s);
    EXPECT_FALSE(capture(client));
    EXPECT_EQ(server.requestCount(), 1u);
    scheduler.advance(1s);
    EXPECT_TRUE(capture(client));
    EXPECT_EQ(server.requestCount(), 2u);
}

// A hook that throws counts like one that drops the event: sending it anyway would let out data
// that the hook had not finished cleaning.
TEST_F(CrashReportClientTest, EventsTheHookDropsOrCannotCleanAreNotSent) {
    server.respond(kIngestPath, 200);
    const std::vector<std::pair<const char *, CrashReportClient::BeforeSend>> hooks = {
        {"dropped", [](CrashEvent) -> std::optional<CrashEvent> { return std::nullopt; }},
        {"hook throws", [](CrashEvent) -> std::optional<CrashEvent> { throw std::runtime_error("hook"); }},
    };
    for (const auto &[label, hook] : hooks) {
        SCOPED_TRACE(label);
        auto settings = options();
        settings.beforeSend = hook;
        CrashReportClient client(settings);
        ASSERT_TRUE(client.start());
        EXPECT_FALSE(capture(client));
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

class CrashRecorderTest : public testing::VirtualTimeTest {
protected:
    QTemporaryDir temp;
    // Neither `state` nor the directory below it exists yet, so the recorder has to create the
    // whole path. It is declared after `temp` because it is built from its path.
    QString directory = temp.path() + QStringLiteral("/state/velmorvpn");
};

TEST(CrashRecorderDirectoryTest, FollowsXdgStateHome) {
    const QByteArray savedState = qgetenv("XDG_STATE_HOME");
    // Asked separately because `qgetenv` returns an empty value both for an unset variable and for
    // an empty one, and the restore has to tell them apart.
    const bool hadState = qEnvironmentVariableIsSet("XDG_STATE_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    // The environment belongs to the whole process, so it is put back on any way out of the test,
    // a failed assertion included.
    const auto restore = qScopeGuard([&] {
        hadState ? qputenv("XDG_STATE_HOME", savedState) : qunsetenv("XDG_STATE_HOME");
        qputenv("HOME", savedHome);
    });
    qputenv("HOME", "/home/tester");
    struct Case {
        const char *state; // nullptr: unset
        QString expected;
    };
    // A trailing slash must not be doubled. Unset, empty and relative values all fall back to
    // `.local/state` under HOME, as the XDG rules accept absolute paths only.
    const std::vector<Case> cases = {
        {"/var/tmp/state", "/var/tmp/state/velmorvpn"},
        {"/var/tmp/state/", "/var/tmp/state/velmorvpn"},
        {nullptr, "/home/tester/.local/state/velmorvpn"},
        {"", "/home/tester/.local/state/velmorvpn"},
        {"relative/state", "/home/tester/.local/state/velmorvpn"},
    };
    for (const auto &c : cases) {
        c.state ? qputenv("XDG_STATE_HOME", c.state) : qunsetenv("XDG_STATE_HOME");
        EXPECT_EQ(CrashRecorder::defaultDirectory(), c.expected) << (c.state ? c.state : "(unset)");
    }
}

TEST_F(CrashRecorderTest, RecordsNonFatalErrorsForTheUserOnly) {
    // Left world-readable by someone else: start() must tighten both.
    ASSERT_TRUE(QDir().mkpath(directory));
    // Modes are set explicitly, because what `mkpath` and `open` give depends on the umask of
    // whoever runs the test.
    ASSERT_EQ(::chmod(QFile::encodeName(directory).constData(), 0755), 0);
    CrashRecorder recorder(directory, QStringLiteral("velmorvpn@1.2.3"));
    {
        QFile old(recorder.recordsPath());
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::chmod(QFile::encodeName(recorder.recordsPath()).constData(), 0644), 0);

    testing::runToEnd(recorder.start());
    EXPECT_TRUE(
        recorder.recordError(QStringLiteral("sign-in failed: password=hunter2"), QStringLiteral("#0 signIn"), false));

    EXPECT_EQ(modeOf(directory), 0700u);
    EXPECT_EQ(modeOf(recorder.recordsPath()), 0600u);
    const auto records = recordsIn(recorder.recordsPath());
    ASSERT_EQ(records.size(), 1);
    const auto &record = records.front();
    EXPECT_EQ(record.value("kind").toString(), "error");
    // The default of true makes a missing field fail this check instead of passing as false.
    EXPECT_FALSE(record.value("fatal").toBool(true));
    EXPECT_EQ(record.value("error").toString(), "sign-in failed: password=***");
    EXPECT_EQ(record.value("stack").toString(), "#0 signIn");
    EXPECT_EQ(record.value("release").toString(), "velmorvpn@1.2.3");
    EXPECT_EQ(record.value("time").toString(), "2026-01-01T00:00:00.000Z");
}

// `start()` reports the problem by throwing, but `recordError()` is called where an error is
// already being handled, so it answers false and must not throw, even after a failed start.
TEST_F(CrashRecorderTest, UnusableDirectoryFailsStartButNeverTheCaller) {
    ASSERT_TRUE(QDir().mkpath(temp.path() + QStringLiteral("/state")));
    QFile blocker(directory); // a file where the directory should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    CrashRecorder recorder(directory);
    EXPECT_THROW(testing::runToEnd(recorder.start()), runtime::PlatformError);
    EXPECT_FALSE(recorder.recordError(QStringLiteral("lost"), {}, false));
}

TEST_F(CrashRecorderTest, FatalSignalLeavesARecordAndTheProcessDiesByIt) {
    struct Case {
        const char *label;
        int signal;
        void (*crash)();
    };
    const std::vector<Case> cases = {
        {"SIGSEGV", SIGSEGV, [] { ::raise(SIGSEGV); }},
        {"SIGABRT", SIGABRT, [] { std::abort(); }},
    };
    CrashRecorder recorder(directory, QStringLiteral("velmorvpn@1.2.3"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The handler stamps its record with the real clock, not the virtual one. A second of
        // slack on either side covers a stamp that holds whole seconds.
        const auto before = QDateTime::currentDateTimeUtc().addSecs(-1);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Keeps the deliberate crash from leaving a core file behind.
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            // Installed in the child alone, so the test process keeps its own signal handling.
            // `start()` was never called, so this step by itself has to make the directory and the
            // file ready for the handler.
            recorder.installFatalSignalHandlers();
            c.crash();
            ::_exit(0); // only reached when the handler swallowed the signal
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The handler must let the process die by the signal after writing. If it swallowed the
        // signal, the child would leave through `_exit(0)` and count as a normal exit.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        const auto records = recordsIn(recorder.recordsPath());
        ASSERT_FALSE(records.isEmpty());
        // Records are appended, so the newest is last: the second case finds SIGABRT after the
        // SIGSEGV of the first.
        const auto &record = records.last();
        EXPECT_EQ(record.value("kind").toString(), "signal");
        EXPECT_TRUE(record.value("fatal").toBool());
        EXPECT_EQ(record.value("signal").toInt(), c.signal);
        EXPECT_EQ(record.value("name").toString(), c.label);
        EXPECT_EQ(record.value("pid").toInteger(), child);
        EXPECT_EQ(record.value("release").toString(), "velmorvpn@1.2.3");
        const auto time = QDateTime::fromString(record.value("time").toString(), Qt::ISODate);
        EXPECT_TRUE(time.isValid() && time >= before && time <= QDateTime::currentDateTimeUtc().addSecs(1))
            << record.value("time").toString().toStdString();
        EXPECT_EQ(modeOf(recorder.recordsPath()), 0600u);
    }
    // One record per crash. `abort()` raises its signal again if a handler returns, and that must
    // not write a second line.
    EXPECT_EQ(recordsIn(recorder.recordsPath()).size(), 2);
}

// A run of the program that dies by `signal` with its handlers installed; its pid.
pid_t crashedRun(const QString &directory, int signal) {
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        // The recorder is a temporary that is gone before the signal is raised, so the handlers
        // must work without the object that installed them.
        CrashRecorder(directory, QStringLiteral("velmorvpn@1.2.3")).installFatalSignalHandlers();
        ::raise(signal);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked without stopping, as the function has to return the pid; a child that ended in
    // another way still shows up as a failure.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    return child;
}

class EarlierCrashTest : public testing::VirtualTimeTest {
protected:
    // One start of the program: the recorder and the client start, then the earlier crashes go.
    int start(int status) {
        // Replaces the answer for this start, so one test can let a start fail and the next one
        // succeed against the same server.
        server.respond(kIngestPath, status);
        // Recorder and client are new at each start, so what has already been sent can only be
        // known from the disk. The release differs from the crashed run's, which lets tests see
        // whose release an event carries.
        CrashRecorder recorder(directory, QStringLiteral("velmorvpn@2.0.0"));
        testing::runToEnd(recorder.start());
        CrashReportClient::Options options;
        options.dsn = dsnOf(server);
        CrashReportClient client(options);
        EXPECT_TRUE(client.start());
        // The result is the number of crashes the service accepted; a failed send is not counted.
        return testing::runToEnd(reportEarlierCrashes(recorder, client), realIo());
    }

    LoopbackServer server;
    QTemporaryDir temp;
    QString directory = temp.path() + QStringLiteral("/velmorvpn");
};

TEST_F(EarlierCrashTest, SignalRecordsOfEarlierRunsReachTheServiceOnce) {
    {
        CrashRecorder earlier(directory);
        testing::runToEnd(earlier.start());
        // A plain error in the same file. It went out when it happened, so a later start must pass
        // over it and send signal records alone.
        earlier.recordError(QStringLiteral("sent when it happened"), {}, false);
    }
    // The braces guarantee evaluation from left to right, so SIGSEGV is recorded before SIGABRT.
    const QList<pid_t> crashed = {crashedRun(directory, SIGSEGV), crashedRun(directory, SIGABRT)};
    const auto records = recordsIn(directory + QStringLiteral("/crash-records.jsonl"));
    ASSERT_EQ(records.size(), 3);

    struct Start {
        const char *label;
        int status;      // the service's answer
        int sent;        // what the start reports as sent
        std::size_t all; // requests the service has seen so far
    };
    // Counts run on over the starts: the 500 costs one request and stops, the next start sends
    // both crashes for 1 + 2 = 3, and the last two add nothing. A failed send must therefore leave
    // its record marked as unsent.
    const std::vector<Start> starts = {
        {"the service fails: the first send stops the rest", 500, 0, 1},
        {"the service takes both, oldest first", 200, 2, 3},
        {"nothing is sent again", 200, 0, 3},
        {"nor at the start after", 200, 0, 3},
    };
    for (const auto &s : starts) {
        SCOPED_TRACE(s.label);
        EXPECT_EQ(start(s.status), s.sent);
        EXPECT_EQ(server.requestCount(), s.all);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Request 0 is the attempt that failed and record 0 the plain error, so both lists are
    // compared from index 1.
    const struct {
        const RecordedRequest &request;
        const char *name;
        int signal;
        const QJsonObject &record;
    } sent[] = {{requests[1], "SIGSEGV", SIGSEGV, records[1]}, {requests[2], "SIGABRT", SIGABRT, records[2]}};
    for (const auto &one : sent) {
        const auto event = envelopeOf(one.request).event;
        EXPECT_EQ(event.value("level").toString(), "fatal");
        EXPECT_EQ(event.value("release").toString(), "velmorvpn@1.2.3"); // the run that crashed
        // The event carries the time of the crash, not of the sending. It is parsed and printed
        // again because the event shows milliseconds, whatever form the record has.
        EXPECT_EQ(event.value("timestamp").toString(),
                  QDateTime::fromString(one.record.value("time").toString(), Qt::ISODate).toString(Qt::ISODateWithMs));
        EXPECT_EQ(firstException(event).value("type").toString(), one.name);
        EXPECT_NE(firstException(event).value("value").toString().indexOf(QString::number(one.signal)), -1);
    }
    // Ties the record to the child that crashed, as the pid is read from the file and compared
    // with what `fork` returned.
    EXPECT_EQ(records[1].value("pid").toInteger(), crashed[0]);

    // A later crash is the only one the next start sends.
    crashedRun(directory, SIGSEGV);
    EXPECT_EQ(start(200), 1);
    ASSERT_EQ(server.requestCount(), 4u);
    EXPECT_EQ(firstException(envelopeOf(server.requests()[3]).event).value("type").toString(), "SIGSEGV");
}

TEST_F(EarlierCrashTest, RecordsMovedAsideAreStillSentOnce) {
    crashedRun(directory, SIGSEGV);
    EXPECT_EQ(start(200), 1);
    crashedRun(directory, SIGABRT);
    // The records file grew past its limit: the next start moves it aside, and its send fails.
    {
        // Appending keeps what the file already holds, above all the SIGABRT record that has not
        // been sent yet.
        QFile file(directory + QStringLiteral("/crash-records.jsonl"));
        ASSERT_TRUE(file.open(QIODevice::Append));
        const QByteArray line = R"({"kind":"error","fatal":false,"error":"filler"})"
                                "\n";
        // The division rounds down, so one more line takes the filler past 1 MiB: with 48 bytes a
        // line, 1048576 / 48 gives 21845, and 21846 lines are 1048608 bytes.
        for (int i = 0; i < 1024 * 1024 / line.size() + 1; ++i) {
            file.write(line);
        }
    }
    EXPECT_EQ(start(500), 0);
    ASSERT_TRUE(QFile::exists(directory + QStringLiteral("/crash-records.1.jsonl")));
    // The unsent crash now lies in the file that was moved aside, so a start has to look there
    // too; the zero after it shows that it is remembered as sent.
    EXPECT_EQ(start(200), 1);
    EXPECT_EQ(start(200), 0);
    // One request for SIGSEGV, one for SIGABRT that failed, and one for SIGABRT that was accepted,
    // which is why the last check reads index 2.
    ASSERT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(firstException(envelopeOf(server.requests()[0]).event).value("type").toString(), "SIGSEGV");
    EXPECT_EQ(firstException(envelopeOf(server.requests()[2]).event).value("type").toString(), "SIGABRT");
}

class CrashlyticsTest : public testing::VirtualTimeTest {
protected:
    CrashlyticsTest() {
        server.respond(kIngestPath, 200);
        auto options = CrashReportClient::Options{};
        options.dsn = dsnOf(server);
        client = std::make_unique<CrashReportClient>(options);
        EXPECT_TRUE(client->start());
        // Hands over plain pointers to members of this fixture; the instance does not own them.
        Crashlytics::instance().attach(&recorder, client.get());
    }
    ~CrashlyticsTest() override {
        // Detached first, so that the process-wide instance does not keep pointers to objects that
        // are about to be destroyed.
        Crashlytics::instance().attach(nullptr, nullptr);
        // Ends the captures still in flight while the test's scheduler can still resume them.
        client.reset();
        testing::flush(realIo());
    }

    void awaitRequests(std::size_t count) {
        ASSERT_TRUE(testing::driveUntil([&] { return server.requestCount() >= count; }, realIo()));
        // Lets the answers be handled, and gives a surplus request the chance to arrive before the
        // test looks at the list.
        testing::flush(realIo());
    }

    LoopbackServer server;
    QTemporaryDir temp;
    // `start()` is never called on this recorder, so the tests also rely on `recordError()`
    // working without it.
    CrashRecorder recorder{temp.path() + QStringLiteral("/velmorvpn")};
    std::unique_ptr<CrashReportClient> client;
};

TEST_F(CrashlyticsTest, ErrorIsRecordedNonFatalAndCapturedInTheBackground) {
    Crashlytics::instance().error(std::make_exception_ptr(std::runtime_error("refresh failed token=abc123")),
                                  QStringLiteral("#0 refresh"));
    // Recorded at once; the capture is still on its way.
    const auto records = recordsIn(recorder.recordsPath());
    ASSERT_EQ(records.size(), 1);
    EXPECT_FALSE(records[0].value("fatal").toBool(true));
    // The field is left out when the caller gives no reason, not written as an empty text.
    EXPECT_FALSE(records[0].contains("reason"));
    // The record has type and message in one text, while the event below keeps the type in a field
    // of its own and carries the message alone. Both are scrubbed.
    EXPECT_EQ(records[0].value("error").toString(), "std::runtime_error: refresh failed token=***");

    awaitRequests(1);
    const auto event = envelopeOf(server.requests()[0]).event;
    EXPECT_EQ(event.value("level").toString(), "error");
    EXPECT_EQ(firstException(event).value("value").toString(), "refresh failed token=***");
}

TEST_F(CrashlyticsTest, SinkSendsBreadcrumbsAndReportsEscapedErrorsAsFatal) {
    // The sink is given neither recorder nor client; it reaches them through the attached
    // `Crashlytics` instance.
    CrashReportingSink sink;
    sink.addBreadcrumb(
        {QStringLiteral("vpn.service"), runtime::BreadcrumbLevel::warning, QStringLiteral("tunnel restarted")});
    sink.reportError(std::make_exception_ptr(runtime::StateError(QStringLiteral("lost session"))),
                     QStringLiteral("state listener"), false);

    const auto records = recordsIn(recorder.recordsPath());
    ASSERT_EQ(records.size(), 1);
    EXPECT_TRUE(records[0].value("fatal").toBool());
    // The same context text goes to two places: `reason` in the record on disk and the `context`
    // tag in the event.
    EXPECT_EQ(records[0].value("reason").toString(), "state listener");

    awaitRequests(1);
    const auto event = envelopeOf(server.requests()[0]).event;
    EXPECT_EQ(event.value("level").toString(), "fatal");
    EXPECT_EQ(event.value("tags").toObject().value("context").toString(), "state listener");
    EXPECT_EQ(firstException(event).value("value").toString(), "lost session");
    const auto crumbs = breadcrumbsOf(event);
    ASSERT_EQ(crumbs.size(), 1);
    EXPECT_EQ(crumbs.at(0).toObject().value("message").toString(), "tunnel restarted");

    Crashlytics::instance().attach(nullptr, nullptr);
    // With nothing attached the error still counts as handled. The fixture's destructor detaches
    // once more, which changes nothing.
    EXPECT_TRUE(Crashlytics::instance().handleUncaughtError(std::make_exception_ptr(std::logic_error("unattached"))));
}

TEST_F(CrashlyticsTest, FailedCapturesAreSwallowed) {
    server.respond(kIngestPath, 500, "down");
    FrameworkErrorDetails details;
    // Masking an address replaces the part before the @ sign and leaves the domain, as the checks
    // below expect.
    details.exceptionText = QStringLiteral("layout failed for user@example.com");
    details.stackTrace = QStringLiteral("#0 layout");
    details.library = QStringLiteral("widgets");
    details.context = QStringLiteral("while painting");

    // Has to exist before the captures, because the wait below counts their console lines. Such a
    // line marks the end of a capture, whereas a request count would only show that it had reached
    // the server.
    ConsoleCapture console;
    Crashlytics::instance().errorFramework(details);
    Crashlytics::instance().error(QStringLiteral("plain failure"));
    EXPECT_TRUE(Crashlytics::instance().handleUncaughtError(std::make_exception_ptr(std::runtime_error("late"))));
    // Each failed capture ends with its console line.
    ASSERT_TRUE(testing::driveUntil([] { return ConsoleCapture::count("Crash report not sent") == 3; }, realIo()));

    const auto records = recordsIn(recorder.recordsPath());
    // Unlike the requests, the records are in call order, since each is written before its call
    // returns; the framework error is therefore at index 0.
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].value("kind").toString(), "framework");
    EXPECT_EQ(records[0].value("error").toString(), "layout failed for ***@example.com");
    EXPECT_EQ(records[0].value("library").toString(), "widgets");
    EXPECT_EQ(records[0].value("context").toString(), "while painting");
    // The three sends race each other: find the framework error's.
    const auto requests = server.requests();
    // Searches for a part of the message that scrubbing leaves alone.
    const auto framework = std::find_if(requests.begin(), requests.end(), [](const RecordedRequest &request) {
        return request.body.find("layout failed") != std::string::npos;
    });
    // Stops the test before the iterator is dereferenced if no request matches.
    ASSERT_NE(framework, requests.end());
    const auto event = envelopeOf(*framework).event;
    // A framework error comes as text without an exception object, so a fixed name takes the place
    // of the C++ type, and the library travels under `extra`.
    EXPECT_EQ(firstException(event).value("type").toString(), "FrameworkError");
    EXPECT_EQ(firstException(event).value("value").toString(), "layout failed for ***@example.com");
    EXPECT_EQ(event.value("extra").toObject().value("library").toString(), "widgets");
    // Nothing escaped to the process's reporter.
    EXPECT_TRUE(reporter.reports.empty());
}

} // namespace
} // namespace velmor
