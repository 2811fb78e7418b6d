// Installs the build tree into a temporary directory and checks the layout a package carries.

#include "testing/qt_printers.h"
#include "vpn_service/control_server.h"
#include "vpn_service/network.h"
#include "vpn_service/service_options.h"
#include "wireguard_engine/uapi.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImageReader>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <sys/stat.h>

namespace {

// Comes from the build definitions, so the tests follow the configured prefix. It is joined
// straight behind the staging directory and in front of "/lib/...", so it has to begin with a
// slash and not end with one.
const QString kPrefix = QStringLiteral(VELMORVPN_INSTALL_PREFIX);
const QString kAppId = QStringLiteral(VELMORVPN_APP_ID);
const QString kGroup = QStringLiteral(VELMORVPN_GROUP);
// Used both for the list of expected files and for the check of the pictures, so a size added here
// must also be installed and drawn.
const QList<int> kIconSizes{16, 24, 32, 48, 64, 128, 256, 512};

// Every file of the package, by path under the prefix, with its mode.
QMap<QString, int> expectedFiles() {
    // Modes are compared over all bits of 07777, so a set-user-ID or sticky bit on a file counts
    // as a difference just as a wrong permission does.
    QMap<QString, int> files{
        {QStringLiteral("bin/velmorvpn"), 0755},
        {QStringLiteral("lib/velmorvpn/libvelmorvpn-app.so"), 0644},
        {QStringLiteral("lib/velmorvpn/libvelmorvpn-start.so"), 0644},
        {QStringLiteral("lib/velmorvpn/velmorvpn-service"), 0755},
        {QStringLiteral("lib/velmorvpn/velmorvpn-tunnel"), 0755},
        {QStringLiteral("lib/systemd/system/velmorvpn-service.service"), 0644},
        {QStringLiteral("lib/sysusers.d/velmorvpn.conf"), 0644},
        {QStringLiteral("share/applications/%1.desktop").arg(kAppId), 0644},
        {QStringLiteral("share/metainfo/%1.metainfo.xml").arg(kAppId), 0644},
        {QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(kAppId), 0644},
        {QStringLiteral("share/doc/velmorvpn/copyright"), 0644},
        {QStringLiteral("share/doc/velmorvpn/changelog.gz"), 0644},
        {QStringLiteral("share/man/man1/velmorvpn.1.gz"), 0644},
    };
    // The first arg() fills both places marked %1 and the second fills %2, so 16 gives a path
    // under share/icons/hicolor/16x16/apps.
    for (int size : kIconSizes) {
        files.insert(QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(kAppId), 0644);
    }
    return files;
}

// One installation serves the whole suite: it is made before the first test, reached through
// static members and removed after the last. Tests must only read it, since a file added by one of
// them would show up as a surplus file in the layout test.
class InstallLayoutTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new QTemporaryDir;
        QProcess install;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // CMake puts DESTDIR in front of the absolute install path. With a prefix of /usr the
        // program lands in <root>/usr/bin, while anything that records the prefix still names
        // /usr.
        environment.insert(QStringLiteral("DESTDIR"), root_->path());
        install.setProcessEnvironment(environment);
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(
            QStringLiteral(VELMORVPN_CMAKE),
            {QStringLiteral("--install"), QStringLiteral(VELMORVPN_BUILD_DIR), QStringLiteral("--prefix"), kPrefix});
        // A start failure, a run longer than 100 seconds, a crash and a non-zero exit code all
        // count as not installed. Nothing is asserted here; the output is kept and SetUp reports
        // it for each test.
        installed_ =
            install.waitForFinished(100000) && install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0;
        log_ = new QString(QString::fromLocal8Bit(install.readAll()));
    }
    static void TearDownTestSuite() {
        delete root_;
        delete log_;
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests may take a completed
    // installation for granted.
    void SetUp() override { ASSERT_TRUE(installed_) << "cmake --install failed:\n" << log_->toStdString(); }

    static QString path(const QString &underPrefix) { return root_->path() + kPrefix + u'/' + underPrefix; }
    // A file that cannot be opened gives a null string, so callers notice it as missing content
    // and not as an error of its own.
    static QString text(const QString &underPrefix) {
        QFile file(path(underPrefix));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    static QTemporaryDir *root_;
    static QString *log_;
    static bool installed_;
};

QTemporaryDir *InstallLayoutTest::root_ = nullptr;
QString *InstallLayoutTest::log_ = nullptr;
bool InstallLayoutTest::installed_ = false;

struct ToolRun {
    // Exit codes on Linux run from 0 to 255, so -1 cannot be mistaken for one that a program
    // returned.
    int exitCode = -1;
    QString output;
};

// Blocks until the program ends, for at most 60 seconds, and returns standard output and standard
// error as one text. A program that cannot be started, one that crashes and one that takes too
// long all give -1; in the last case the destructor of QProcess kills the child.
ToolRun run(const QString &program, const QStringList &arguments,
            const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        return {-1, QString::fromLocal8Bit(process.readAll())};
    }
    return {process.exitCode(), QString::fromLocal8Bit(process.readAll())};
}

const QString kUnit = QStringLiteral("lib/systemd/system/velmorvpn-service.service");

// The words of every `key=` line of a unit (lines continued with a backslash joined).
QStringList unitValues(const QString &unit, const char *key) {
    QStringList words;
    const QString prefix = QString::fromLatin1(key) + u'=';
    // The backslash and the line break vanish without a space in their place, so the words around
    // them are kept apart by the blanks the unit itself has there. Sections are ignored: a key
    // counts wherever it stands.
    for (const QString &line : QString(unit).replace(QStringLiteral("\\\n"), QString()).split(u'\n')) {
        if (line.startsWith(prefix)) {
            // Repeated lines add up: "After=a b" followed by "After=c" gives a, b and c. A key
            // that is absent gives an empty list.
            words << line.mid(prefix.size()).split(u' ', Qt::SkipEmptyParts);
        }
    }
    return words;
}

// Takes the word after the option: for "--socket /run/x/s" that is "/run/x/s". An option that is
// absent or stands last gives a null string, and the form "--socket=/run/x/s" is not recognised.
QString optionValue(const QStringList &arguments, const char *option) {
    const qsizetype at = arguments.indexOf(QString::fromLatin1(option));
    return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
}

// The text of a gzip file, provided it names no file and carries no time stamp (as dpkg wants
// of documentation, so that the same text always gives the same package).
std::optional<QString> gunzip(const QString &file) {
    QFile raw(file);
    if (!raw.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // The fixed part of a gzip header is ten bytes long. Byte 3 holds the flags, of which 0x08
    // says that a file name follows, and bytes 4 to 7 hold the time stamp, where zero means none.
    const QByteArray header = raw.read(10);
    constexpr char kNameFlag = 0x08;
    if (header.size() < 10 || (header[3] & kNameFlag) != 0 || header.mid(4, 4) != QByteArray(4, '\0')) {
        return std::nullopt;
    }
    // Whether the data is gzip at all is not looked at above; gzip itself finds that out and ends
    // with a non-zero code, which also becomes nullopt.
    const ToolRun gzip = run(QStringLiteral("gzip"), {QStringLiteral("-dc"), file});
    return gzip.exitCode == 0 ? std::optional(gzip.output) : std::nullopt;
}

// The paragraphs of a Debian control-style file: field name to value, continuation lines joined
// with newlines.
QList<QMap<QString, QString>> paragraphsOf(const QString &text) {
    // Starts with one empty paragraph so that last() is valid from the first line on.
    QList<QMap<QString, QString>> paragraphs(1);
    QString field;
    for (const QString &line : text.split(u'\n')) {
        if (line.trimmed().isEmpty()) {
            // Opens a new paragraph only when the current one has content, so several blank lines
            // in a row separate just once.
            if (!paragraphs.last().isEmpty()) {
                paragraphs.append(QMap<QString, QString>());
            }
        } else if (line.startsWith(u' ') && !field.isEmpty()) {
            // Drops the one blank that marks a continuation: "License: X" followed by " text" is
            // stored as "X\ntext", and deeper indentation survives.
            paragraphs.last()[field] += u'\n' + line.mid(1);
        } else {
            field = line.section(u':', 0, 0);
            // Takes everything behind the first colon, so a value that is a web address keeps its
            // own colons.
            paragraphs.last()[field] = line.section(u':', 1).trimmed();
        }
    }
    // A final line break leaves an empty paragraph open; it is removed here, and an empty text
    // therefore gives an empty list.
    if (paragraphs.last().isEmpty()) {
        paragraphs.removeLast();
    }
    return paragraphs;
}

} // namespace

TEST_F(InstallLayoutTest, HoldsEveryFileWithItsModeAndNothingElse) {
    const QMap<QString, int> expected = expectedFiles();
    QMap<QString, int> found;
    // Hidden and system entries are included so that dot files, sockets and broken links are also
    // met; otherwise they could be installed without being noticed.
    QDirIterator it(root_->path(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        struct stat info {};
        // lstat does not follow links, so a symbolic link reaches the plain-file check as a link
        // and not as its target.
        ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &info), 0) << file.toStdString();
        if (S_ISDIR(info.st_mode)) {
            EXPECT_EQ(info.st_mode & 07777, 0755u) << "directory " << file.toStdString();
            continue;
        }
        EXPECT_TRUE(S_ISREG(info.st_mode)) << "not a plain file: " << file.toStdString();
        const QString relative = file.mid(root_->path().size());
        // A file outside the prefix keeps its whole path with the leading slash. No expected key
        // begins with a slash, so it is reported as surplus below.
        const QString underPrefix = relative.startsWith(kPrefix + u'/') ? relative.mid(kPrefix.size() + 1) : relative;
        found.insert(underPrefix, static_cast<int>(info.st_mode & 07777));
    }
    // Two passes are needed: this one finds missing files and wrong modes, the next one finds
    // files nobody listed.
    for (auto entry = expected.begin(); entry != expected.end(); ++entry) {
        if (!found.contains(entry.key())) {
            ADD_FAILURE() << "missing: " << entry.key().toStdString();
        } else {
            EXPECT_EQ(found.value(entry.key()), entry.value()) << "mode of " << entry.key().toStdString();
        }
    }
    for (auto entry = found.begin(); entry != found.end(); ++entry) {
        EXPECT_TRUE(expected.contains(entry.key())) << "not ours to install: " << entry.key().toStdString();
    }
}

TEST_F(InstallLayoutTest, ProgramFindsTheClientLibraryInItsPrivateDirectory) {
    // The program loads the start module by name after its first frame: its library path must
    // lead to the private directory, and the module must find the library there.
    const QString privateDir = QFileInfo(path(QStringLiteral("lib/velmorvpn"))).canonicalFilePath();
    const ToolRun readelf =
        run(QStringLiteral("readelf"), {QStringLiteral("-d"), path(QStringLiteral("bin/velmorvpn"))});
    ASSERT_EQ(readelf.exitCode, 0) << readelf.output.toStdString();
    // Looks for RUNPATH alone and captures the text between the brackets, a list of directories
    // separated by colons.
    const auto runpath =
        QRegularExpression(QStringLiteral("RUNPATH\\)\\s+Library runpath: \\[([^\\]]*)\\]")).match(readelf.output);
    ASSERT_TRUE(runpath.hasMatch()) << readelf.output.toStdString();
    QStringList dirs;
    for (QString dir : runpath.captured(1).split(u':', Qt::SkipEmptyParts)) {
        // The loader replaces $ORIGIN with the directory of the program, which is imitated here
        // with the staged bin directory. An entry "$ORIGIN/../lib/x" becomes
        // "<root>/usr/bin/../lib/x" under a /usr prefix, and canonicalFilePath then resolves the
        // dots and links so that it can be compared.
        dirs << QFileInfo(dir.replace(QStringLiteral("$ORIGIN"), path(QStringLiteral("bin")))).canonicalFilePath();
    }
    EXPECT_TRUE(dirs.contains(privateDir)) << runpath.captured(1).toStdString();

    const ToolRun ldd = run(QStringLiteral("ldd"), {path(QStringLiteral("lib/velmorvpn/libvelmorvpn-start.so"))});
    ASSERT_EQ(ldd.exitCode, 0) << ldd.output.toStdString();
    // For a library that is not found, ldd prints "=> not found". The capture is then the word
    // "not", which has no canonical path, so the comparison below fails.
    const auto match = QRegularExpression(QStringLiteral("libvelmorvpn-app\\.so => (\\S+)")).match(ldd.output);
    ASSERT_TRUE(match.hasMatch()) << ldd.output.toStdString();
    EXPECT_EQ(QFileInfo(match.captured(1)).canonicalFilePath(),
              QFileInfo(path(QStringLiteral("lib/velmorvpn/libvelmorvpn-app.so"))).canonicalFilePath())
        << ldd.output.toStdString();
}

TEST_F(InstallLayoutTest, ServiceUnitStartsTheInstalledServiceForTheGroup) {
    const QString unit = text(kUnit);
    const QStringList command = unitValues(unit, "ExecStart");
    ASSERT_FALSE(command.isEmpty()) << unit.toStdString();
    const QStringList arguments = command.mid(1);
    auto valueOf = [&](const char *option) { return optionValue(arguments, option); };
    // The unit has to name the path on the final system, so the expected value starts with the
    // prefix and leaves out the staging directory.
    EXPECT_EQ(command.first(), kPrefix + QStringLiteral("/lib/velmorvpn/velmorvpn-service"));
    EXPECT_EQ(valueOf("--tunnel-program"), kPrefix + QStringLiteral("/lib/velmorvpn/velmorvpn-tunnel"));
    EXPECT_EQ(valueOf("--socket-group"), kGroup);
    EXPECT_TRUE(arguments.contains(QStringLiteral("--system")));
    // The line break in front makes the setting start a line, so a commented-out one does not
    // count.
    EXPECT_TRUE(unit.contains(QStringLiteral("\nWantedBy=multi-user.target")));

    // Room for every descriptor the control socket may hold, and the service's own besides.
    const auto limit =
        QRegularExpression(QStringLiteral("^LimitNOFILE=(\\d+)$"), QRegularExpression::MultilineOption).match(unit);
    // Only a plain number matches; "infinity" or a pair of soft and hard limits would end the test
    // here.
    ASSERT_TRUE(limit.hasMatch()) << "the unit leaves the descriptor limit to the default";
    constexpr std::size_t kServiceOwn = 128;
    // The bound is computed from the server's default options, so raising those in the code makes
    // this fail until the unit's limit is raised too.
    EXPECT_GE(limit.captured(1).toULongLong(),
              velmor::vpn_service::ControlServer::descriptorsAtMost(velmor::vpn_service::ControlServer::Options{}) +
                  kServiceOwn);

    // The filter keeps lines whose first character exists and is not "#", which removes comments
    // and blank lines. The one line left must create the group without a fixed number.
    EXPECT_EQ(text(QStringLiteral("lib/sysusers.d/velmorvpn.conf")).split(u'\n').filter(QRegularExpression("^[^#]")),
              QStringList{QStringLiteral("g %1 -").arg(kGroup)});
}

TEST_F(InstallLayoutTest, ServiceUnitComesUpBeforeTheNetwork) {
    // A firewall's place (as nftables.service has it): the kill switch's table is back before
    // any interface comes up, and the service stops only after the network has gone.
    const QString unit = text(kUnit);
    // The whole list is compared, so a second, contradicting line would fail too. Without this
    // setting systemd orders a service after sysinit.target and basic.target by itself, which is
    // too late for this one.
    EXPECT_EQ(unitValues(unit, "DefaultDependencies"), QStringList{QStringLiteral("no")}) << unit.toStdString();
    EXPECT_TRUE(unitValues(unit, "Wants").contains(QStringLiteral("network-pre.target")));
    const QStringList before = unitValues(unit, "Before");
    const QStringList after = unitValues(unit, "After");
    // Switching the default dependencies off also removes the ordering and the conflict with
    // shutdown.target that systemd otherwise adds, so the unit must state both itself.
    for (const char *target : {"network-pre.target", "shutdown.target"}) {
        EXPECT_TRUE(before.contains(QLatin1String(target))) << "not before " << target;
    }
    EXPECT_TRUE(unitValues(unit, "Conflicts").contains(QStringLiteral("shutdown.target")));
    // The network waits for the table, which is in place when the service says it has started.
    EXPECT_EQ(unitValues(unit, "Type"), QStringList{QStringLiteral("notify")});
    // Readiness counts only when the main process reports it; a message from a child process is
    // ignored.
    EXPECT_EQ(unitValues(unit, "NotifyAccess"), QStringList{QStringLiteral("main")});
    // Its state directory's file systems and its group are there first.
    for (const char *need : {"local-fs.target", "systemd-sysusers.service"}) {
        EXPECT_TRUE(after.contains(QLatin1String(need))) << "not after " << need;
    }
    // Each of these waits for the network somewhere: after it, the service would be late or in a
    // cycle.
    for (const char *late : {"network-pre.target", "network.target", "network-online.target", "sysinit.target",
                             "basic.target", "dbus.socket", "dbus.service"}) {
        EXPECT_FALSE(after.contains(QLatin1String(late))) << "after " << late;
    }
}

TEST_F(InstallLayoutTest, ServiceUnitStartsBeforeEachNetworkManagerWithoutACycle) {
    // systemd's own resolution of the order, offline: the unit beside Debian 12's network
    // managers, the system bus and cloud-init (whose set-up waits for the network before
    // sysinit.target), with the system's own units behind them.
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) {
        GTEST_SKIP() << "no systemd-analyze (package systemd)";
    }
    const QStringList systemDirs{QStringLiteral("/lib/systemd/system"), QStringLiteral("/usr/lib/systemd/system")};
    // One of the two directories is enough, since distributions differ in where they keep the
    // units and may link one to the other.
    ASSERT_TRUE(std::any_of(systemDirs.begin(), systemDirs.end(), [](const QString &dir) {
        return QFile::exists(dir + QStringLiteral("/systemd-networkd.service"));
    })) << "systemd's own units are missing";

    QTemporaryDir units;
    ASSERT_TRUE(units.isValid());
    // A failed ASSERT in here leaves the lambda only; the test is marked as failed but carries on.
    const auto write = [&](const QString &name, const QString &content) {
        QFile file(units.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
        file.write(content.toUtf8());
    };
    QDir fixtures(QStringLiteral(VELMORVPN_SOURCE_DIR "/packaging/tests/boot_units"));
    const QStringList fixtureNames = fixtures.entryList(QDir::Files);
    ASSERT_FALSE(fixtureNames.isEmpty()) << fixtures.path().toStdString();
    for (const QString &name : fixtureNames) {
        ASSERT_TRUE(QFile::copy(fixtures.filePath(name), units.filePath(name))) << name.toStdString();
    }
    // The unit as installed, starting the programs of the temporary installation.
    const QString privateDir = kPrefix + QStringLiteral("/lib/velmorvpn/");
    // systemd-analyze complains about programs that do not exist, so each mention of the private
    // directory is redirected into the staging tree: "/usr/lib/x/" becomes "<root>/usr/lib/x/"
    // under a /usr prefix.
    write(QFileInfo(kUnit).fileName(), text(kUnit).replace(privateDir, root_->path() + privateDir));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The temporary directory comes first, so its units win over system units of the same name.
    // The variable replaces the default search path, which is why the system's directories are
    // listed again.
    environment.insert(QStringLiteral("SYSTEMD_UNIT_PATH"), (QStringList{units.path()} + systemDirs).join(u':'));
    const auto verify = [&](const QString &name) {
        return run(analyze, {QStringLiteral("verify"), QStringLiteral("--man=no"), units.filePath(name)}, environment);
    };
    const QString service = QFileInfo(kUnit).fileName();
    const QRegularExpression cycle(QStringLiteral("Found ordering cycle"));

    // The unit is verified by itself first, so that a mistake within it is not taken for a
    // conflict with the other units.
    const ToolRun alone = verify(service);
    EXPECT_EQ(alone.exitCode, 0) << alone.output.toStdString();
    // Warnings can leave the exit code at 0, so the output has to be empty as well.
    EXPECT_EQ(alone.output.trimmed(), QString()) << "systemd-analyze on the unit: " << alone.output.toStdString();

    const QStringList managers{QStringLiteral("systemd-networkd.service"), QStringLiteral("NetworkManager.service"),
                               QStringLiteral("networking.service")};
    // systemd sorts only units that are started together, so this target pulls the service, the
    // managers, cloud-init and the bus into one transaction, where a cycle would show.
    write(QStringLiteral("boot.target"),
          QStringLiteral("[Unit]\nWants=%1 %2 cloud-init.service dbus.service sysinit.target multi-user.target\n")
              .arg(service, managers.join(u' ')));
    const ToolRun boot = verify(QStringLiteral("boot.target"));
    EXPECT_EQ(boot.exitCode, 0) << boot.output.toStdString();
    EXPECT_FALSE(boot.output.contains(cycle)) << boot.output.toStdString();

    // A unit after a manager and before the service can only start if the service does not come
    // before that manager: systemd has to break a cycle through the service.
    for (const QString &manager : managers) {
        // For networking.service the probe runs after networking and before the service. If the
        // service comes before networking, the order is service, networking, probe, service again:
        // a cycle. If it does not, networking, probe, service is a valid order and nothing is
        // reported.
        const QString probe = QStringLiteral("after-%1-before-service.service").arg(manager.section(u'.', 0, 0));
        write(probe, QStringLiteral("[Unit]\nDefaultDependencies=no\nWants=%1 %2\nAfter=%2\nBefore=%1\n"
                                    "[Service]\nType=oneshot\nExecStart=/bin/true\n")
                         .arg(service, manager));
        const ToolRun ordered = verify(probe);
        // Here the cycle is the success. The message must also name the service's start job, so
        // that a cycle among other units does not count, and the exit code is left out because a
        // complaint is wanted.
        EXPECT_TRUE(ordered.output.contains(cycle) && ordered.output.contains(service + QStringLiteral("/start")))
            << "not before " << manager.toStdString() << ":\n"
            << ordered.output.toStdString();
    }
}

TEST_F(InstallLayoutTest, ServiceSandboxLeavesWritableWhatTheServiceWrites) {
    const QString unit = text(kUnit);
    // The checks below mean something only with "strict", which mounts nearly the whole file
    // hierarchy read-only and leaves the listed exceptions writable.
    ASSERT_EQ(unitValues(unit, "ProtectSystem"), QStringList{QStringLiteral("strict")}) << unit.toStdString();
    QStringList writable;
    for (const QString &path : unitValues(unit, "ReadWritePaths")) {
        // A leading "-" tells systemd to ignore a path that does not exist and is not part of the
        // path.
        writable << (path.startsWith(u'-') ? path.mid(1) : path);
    }
    for (const QString &directory : unitValues(unit, "RuntimeDirectory")) {
        // systemd takes these names relative to /run, and those of StateDirectory relative to
        // /var/lib, so "x" stands for /run/x here.
        writable << QStringLiteral("/run/") + directory;
    }
    for (const QString &directory : unitValues(unit, "StateDirectory")) {
        writable << QStringLiteral("/var/lib/") + directory;
    }
    const auto isWritable = [&](const QString &path) {
        // The slash behind the root stops a mere common beginning from counting: /run/a covers
        // /run/a/b but not /run/ab.
        return std::any_of(writable.begin(), writable.end(),
                           [&](const QString &root) { return path == root || path.startsWith(root + u'/'); });
    };
    const QStringList arguments = unitValues(unit, "ExecStart").mid(1);
    const velmor::vpn_service::ServiceOptions defaults;
    // /var/run is a link to /run, as ReadWritePaths= resolves it.
    const QString uapi = QString::fromLatin1(velmor::wireguard::UapiClient::kDefaultSocketDirectory);
    // Only the parent directory is resolved, because canonicalFilePath returns an empty string for
    // a path that does not exist and the socket directory may be absent on the test machine. The
    // last part is put back unresolved.
    const QString uapiDirectory =
        QFileInfo(QFileInfo(uapi).path()).canonicalFilePath() + u'/' + QFileInfo(uapi).fileName();
    struct Need {
        const char *what;
        QString path;
    };
    // Paths passed on the command line are read from the unit, the others from the service's own
    // defaults and constants, so a change on either side is compared with the sandbox.
    const Need needs[] = {
        {"the control socket's directory", QFileInfo(optionValue(arguments, "--socket")).path()},
        {"the state directory", optionValue(arguments, "--state-dir")},
        {"the directory shared with the tunnel process", optionValue(arguments, "--shared-dir")},
        // Network managers replace resolv.conf by a rename: a mount of the file alone would go.
        {"resolv.conf's directory", QFileInfo(defaults.resolvConf).path()},
        {"wireguard-go's socket directory", uapiDirectory},
        {"the reverse-path mark setting", QString::fromLatin1(velmor::vpn_service::kSourceValidMarkSetting)},
    };
    for (const Need &need : needs) {
        // An option missing from ExecStart arrives here as an empty path and gets a message of its
        // own.
        EXPECT_FALSE(need.path.isEmpty()) << need.what;
        EXPECT_TRUE(isWritable(need.path)) << need.what << ": " << need.path.toStdString();
    }
    // The tunnel device is governed by the unit's device list and not by the writable paths, hence
    // the separate check.
    EXPECT_TRUE(unitValues(unit, "DeviceAllow").contains(QStringLiteral("/dev/net/tun"))) << unit.toStdString();
}

TEST_F(InstallLayoutTest, DesktopEntryIsValidAndStartsTheProgram) {
    const QString entry = QStringLiteral("share/applications/%1.desktop").arg(kAppId);
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    ASSERT_FALSE(validator.isEmpty()) << "desktop-file-validate is missing (desktop-file-utils)";
    const ToolRun validate = run(validator, {path(entry)});
    EXPECT_EQ(validate.exitCode, 0) << validate.output.toStdString();
    // The validator accepts an entry that draws only hints, so silence is required on top of exit
    // code 0.
    EXPECT_EQ(validate.output.trimmed(), QString()) << "hints or warnings: " << validate.output.toStdString();

    // Whole lines are compared further down, so "Exec=velmorvpn" followed by an argument would not
    // be found.
    const QStringList lines = text(entry).split(u'\n');
    for (const QString &key :
         {QStringLiteral("Type=Application"), QStringLiteral("Exec=velmorvpn"), QStringLiteral("Icon=") + kAppId,
          QStringLiteral("Categories=Network;"), QStringLiteral("Name=VelmorVPN")}) {
        EXPECT_TRUE(lines.contains(key)) << key.toStdString();
    }
    for (const char *locale : {"ar", "de", "es", "fr", "ja", "pl", "zh_CN", "zh_TW"}) {
        // Exactly one line per language: a missing translation gives 0 and a repeated one 2, and
        // both fail.
        EXPECT_EQ(lines.filter(QStringLiteral("Comment[%1]=").arg(QLatin1String(locale))).size(), 1) << locale;
    }
}

TEST_F(InstallLayoutTest, MetainfoNamesTheComponentAndItsLaunchable) {
    QFile file(path(QStringLiteral("share/metainfo/%1.metainfo.xml").arg(kAppId)));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    const QStringList leaves{
        QStringLiteral("id"),   QStringLiteral("metadata_license"), QStringLiteral("project_license"),
        QStringLiteral("name"), QStringLiteral("summary"),          QStringLiteral("launchable")};
    // Holds the names of the open elements; joined with slashes they give a path such as
    // component/releases/release, the key for everything collected below.
    QStringList stack;
    QSet<QString> seen;
    QMap<QString, QString> values; // text of the untranslated leaf elements under the component
    QMap<QString, QString> attributes;
    QString rootType;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            stack << xml.name().toString();
            const QString at = stack.join(u'/');
            seen << at;
            if (stack.size() == 1) {
                rootType = xml.attributes().value(QStringLiteral("type")).toString();
            }
            for (const auto &attribute : xml.attributes()) {
                // insert replaces, so where elements repeat at one path, the attributes of the
                // last one remain. The leaf texts below keep the first instead.
                attributes.insert(at + u'@' + attribute.qualifiedName().toString(), attribute.value().toString());
            }
            // Depth 2 means directly under the root, so a "name" or "id" nested deeper is left
            // alone, and an element with xml:lang is a translation and is passed over.
            if (stack.size() == 2 && leaves.contains(stack.last()) &&
                !xml.attributes().hasAttribute(QStringLiteral("xml:lang")) && !values.contains(at)) {
                values.insert(at, xml.readElementText().trimmed()); // consumes the end element
                // The loop never sees the end of this element, so its name is taken off here;
                // otherwise the paths of all later elements would be wrong.
                stack.removeLast();
            }
        } else if (xml.isEndElement()) {
            stack.removeLast();
        }
    }
    // atEnd() is also true after a parse error, so the loop ends quietly on broken XML and the
    // error has to be asked for here.
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString() << " at line " << xml.lineNumber();

    EXPECT_EQ(rootType, QStringLiteral("desktop-application"));
    EXPECT_EQ(values.value(QStringLiteral("component/id")), kAppId);
    EXPECT_EQ(values.value(QStringLiteral("component/metadata_license")), QStringLiteral("CC0-1.0"));
    EXPECT_FALSE(values.value(QStringLiteral("component/project_license")).isEmpty());
    EXPECT_EQ(values.value(QStringLiteral("component/name")), QStringLiteral("VelmorVPN"));
    EXPECT_FALSE(values.value(QStringLiteral("component/summary")).isEmpty());
    EXPECT_TRUE(seen.contains(QStringLiteral("component/description/p")));
    EXPECT_EQ(values.value(QStringLiteral("component/launchable")), kAppId + QStringLiteral(".desktop"));
    EXPECT_EQ(attributes.value(QStringLiteral("component/launchable@type")), QStringLiteral("desktop-id"));
    EXPECT_TRUE(attributes.value(QStringLiteral("component/content_rating@type")).startsWith(QStringLiteral("oars-")));
    EXPECT_EQ(attributes.value(QStringLiteral("component/releases/release@version")),
              QStringLiteral(VELMORVPN_PROJECT_VERSION));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"))
                    .match(attributes.value(QStringLiteral("component/releases/release@date")))
                    .hasMatch());

    const QString appstream = QStandardPaths::findExecutable(QStringLiteral("appstreamcli"));
    ASSERT_FALSE(appstream.isEmpty()) << "appstreamcli is missing (appstream)";
    // Without --no-net the validator would try to reach the addresses in the file, and the result
    // would depend on the network.
    const ToolRun validate = run(appstream, {QStringLiteral("validate"), QStringLiteral("--no-net"), file.fileName()});
    EXPECT_EQ(validate.exitCode, 0) << validate.output.toStdString();
}

TEST_F(InstallLayoutTest, CopyrightChangelogAndManualPageAreWhatDebianReads) {
    const QString metainfo = text(QStringLiteral("share/metainfo/%1.metainfo.xml").arg(kAppId));
    const QString projectLicence =
        QRegularExpression(QStringLiteral("<project_license>([^<]+)</project_license>")).match(metainfo).captured(1);
    const QString releaseDate =
        QRegularExpression(QStringLiteral("<release version=\"[^\"]*\" date=\"([^\"]+)\"")).match(metainfo).captured(1);
    ASSERT_FALSE(projectLicence.isEmpty()) << metainfo.toStdString();
    ASSERT_FALSE(releaseDate.isEmpty()) << metainfo.toStdString();

    // copyright: machine-readable; the program under the licence AppStream names; each file
    // paragraph names a file of the sources, and each licence has its text.
    const QString copyright = text(QStringLiteral("share/doc/velmorvpn/copyright"));
    const auto paragraphs = paragraphsOf(copyright);
    ASSERT_GE(paragraphs.size(), 2) << copyright.toStdString();
    EXPECT_EQ(paragraphs.first().value(QStringLiteral("Format")),
              QStringLiteral("https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"));
    QSet<QString> licencesUsed;
    QSet<QString> licenceTexts;
    for (const auto &paragraph : paragraphs.mid(1)) {
        const QString licence = paragraph.value(QStringLiteral("License"));
        // The first line of the field is the short name of the licence; the lines after it are its
        // text.
        const QString name = licence.section(u'\n', 0, 0);
        // A paragraph without Files supplies the text of a licence that others refer to by name,
        // so it must have more than that first line.
        if (!paragraph.contains(QStringLiteral("Files"))) {
            EXPECT_FALSE(licence.section(u'\n', 1).trimmed().isEmpty()) << "no text for " << name.toStdString();
            licenceTexts << name;
            continue;
        }
        const QString files = paragraph.value(QStringLiteral("Files"));
        EXPECT_FALSE(paragraph.value(QStringLiteral("Copyright")).isEmpty()) << files.toStdString();
        licencesUsed << name;
        if (files == QStringLiteral("*")) {
            EXPECT_EQ(name, projectLicence);
            continue;
        }
        for (const QString &file : files.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
            EXPECT_TRUE(QFile::exists(QStringLiteral(VELMORVPN_SOURCE_DIR "/") + file))
                << "no such source: " << file.toStdString();
        }
    }
    // Equality works both ways: it catches a licence that is used but has no text and a text that
    // no file uses.
    EXPECT_EQ(licencesUsed, licenceTexts);

    // changelog: an entry for this version, dated the release's day.
    const auto changelog = gunzip(path(QStringLiteral("share/doc/velmorvpn/changelog.gz")));
    ASSERT_TRUE(changelog.has_value()) << "not a gzip file without name and time stamp";
    const QStringList lines = changelog->split(u'\n');
    // The version is escaped so that its dots match only dots; unescaped, "1.2" would also accept
    // "1x2".
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^velmorvpn \\(%1\\) [a-z-]+; urgency=[a-z]+$")
                                       .arg(QRegularExpression::escape(QStringLiteral(VELMORVPN_PROJECT_VERSION))))
                    .match(lines.value(0))
                    .hasMatch())
        << lines.value(0).toStdString();
    // The format wants two spaces between the address and the date. The first match belongs to the
    // topmost entry, the one whose heading was checked above.
    const auto trailer =
        QRegularExpression(QStringLiteral("^ -- [^<]+ <[^>]+@[^>]+>  (.+)$"), QRegularExpression::MultilineOption)
            .match(*changelog);
    ASSERT_TRUE(trailer.hasMatch()) << changelog->toStdString();
    const QDateTime signedAt = QDateTime::fromString(trailer.captured(1), Qt::RFC2822Date);
    ASSERT_TRUE(signedAt.isValid()) << trailer.captured(1).toStdString();
    // The day is compared in UTC, so an entry signed at 00:30 +0200 counts for the day before.
    EXPECT_EQ(signedAt.toUTC().date().toString(Qt::ISODate), releaseDate);

    // The manual page of the program on the path.
    const auto manual = gunzip(path(QStringLiteral("share/man/man1/velmorvpn.1.gz")));
    ASSERT_TRUE(manual.has_value()) << "not a gzip file without name and time stamp";
    EXPECT_TRUE(manual->startsWith(QStringLiteral(".TH VELMORVPN 1 \"%1\" \"VelmorVPN %2\"")
                                       .arg(releaseDate, QStringLiteral(VELMORVPN_PROJECT_VERSION))))
        << manual->left(200).toStdString();
    // The form "name \- description" under NAME is what the manual page index reads.
    EXPECT_TRUE(manual->contains(QStringLiteral("\n.SH NAME\nvelmorvpn \\- "))) << manual->left(400).toStdString();
}

TEST_F(InstallLayoutTest, ManualPageNamesEveryOptionTheProgramsHelpNames) {
    const ToolRun help = run(path(QStringLiteral("bin/velmorvpn")), {QStringLiteral("--help")});
    ASSERT_EQ(help.exitCode, 0) << help.output.toStdString();
    const auto manual = gunzip(path(QStringLiteral("share/man/man1/velmorvpn.1.gz")));
    ASSERT_TRUE(manual.has_value());
    // The lookbehind lets an option begin only where no letter, digit, underscore or hyphen stands
    // before it. The "-only" in "read-only" is thus ignored, and "--help" is captured once, with
    // both hyphens.
    const QRegularExpression optionPattern(QStringLiteral("(?<![\\w-])(--?[a-z][a-z-]*)"));
    QStringList options;
    for (auto match = optionPattern.globalMatch(help.output); match.hasNext();) {
        options << match.next().captured(1);
    }
    // Guards against a pass without any check: if the pattern found nothing, the loop below would
    // have nothing to compare.
    ASSERT_GE(options.size(), 3) << help.output.toStdString();
    for (const QString &option : options) {
        // roff spells a hyphen as "\-".
        EXPECT_TRUE(manual->contains(QString(option).replace(u'-', QStringLiteral("\\-")))) << option.toStdString();
    }
}

TEST_F(InstallLayoutTest, IconsAreTheDrawingAtEverySize) {
    for (int size : kIconSizes) {
        SCOPED_TRACE(size);
        QImageReader reader(path(QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(kAppId)));
        EXPECT_EQ(reader.format(), QByteArray("png"));
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        EXPECT_EQ(image.size(), QSize(size, size));
        // Transparent corners around the shield, the brand colour on its left half above the mark.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        // The point scales with the picture, in whole numbers: size 16 gives pixel (4, 4), since
        // 16 * 28 / 100 is 4, and size 512 gives (128, 143).
        const QColor brand(image.pixel(size / 4, size * 28 / 100));
        EXPECT_EQ(brand.alpha(), 255);
        // Each channel may be off by 12 steps, which leaves room for rounding and smoothing at the
        // small sizes.
        EXPECT_NEAR(brand.red(), 0x01, 12);
        EXPECT_NEAR(brand.green(), 0xAB, 12);
        EXPECT_NEAR(brand.blue(), 0x8E, 12);
    }
    QFile svg(path(QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(kAppId)));
    ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&svg);
    // Reads up to the root element only, so this shows that the file starts as SVG and not that
    // the whole drawing parses.
    ASSERT_TRUE(xml.readNextStartElement());
    EXPECT_EQ(xml.name(), QStringLiteral("svg"));
}
