/*
 * Checks how the tunnel program reads its argv. One valid command line, built by
 * serviceCommandLine, is the base: the tests parse it as it stands, alter it to provoke refusals,
 * and walk its option names to check the usage text. Help and version requests take a separate
 * path, requestedAnswer, which must leave the service's line alone so that it reaches
 * parseArguments. Refusals are compared by their full text, so rewording a message in the parser
 * means changing it here too.
 */
#include "tunnel_arguments.h"

#include <gtest/gtest.h>

namespace velmor::tunnel {
namespace {

// The command line the service gives (its order), with `changes` ("--name", value) applied: a
// value replaced, or added when the name is new.
QStringList serviceCommandLine(const QList<std::pair<const char *, const char *>> &changes = {}) {
    // The program name is at index 0, then names sit at odd indices with their values right after;
    // the replacement below and the usage test rely on these pairs.
    QStringList args{QStringLiteral("velmorvpn-tunnel"),
                     QStringLiteral("--control-fd"),
                     QStringLiteral("3"),
                     QStringLiteral("--tun-fd"),
                     QStringLiteral("4"),
                     QStringLiteral("--interface"),
                     QStringLiteral("velmor0"),
                     QStringLiteral("--shared-dir"),
                     QStringLiteral("/run/velmorvpn/shared"),
                     QStringLiteral("--state-dir"),
                     QStringLiteral("/var/lib/velmorvpn"),
                     QStringLiteral("--fwmark"),
                     QStringLiteral("51820"),
                     QStringLiteral("--wireguard-go"),
                     QStringLiteral("/usr/bin/wireguard-go")};
    for (const auto &[name, value] : changes) {
        // For {"--tun-fd", "3"} the name is found at index 3, so the "4" at index 4 becomes "3".
        const qsizetype at = args.indexOf(QLatin1String(name));
        if (at < 0) {
            args << QLatin1String(name) << QLatin1String(value);
        } else {
            args[at + 1] = QLatin1String(value);
        }
    }
    return args;
}

TEST(TunnelArguments, TakesTheServicesCommandLineAndAnswersHelpAndVersionAlone) {
    QString problem;
    const auto parsed = parseArguments(serviceCommandLine(), &problem);
    ASSERT_TRUE(parsed.has_value()) << problem.toStdString();
    EXPECT_EQ(parsed->controlFd, 3);
    EXPECT_EQ(parsed->tunFd, 4);
    EXPECT_EQ(parsed->interfaceName, QStringLiteral("velmor0"));
    EXPECT_EQ(parsed->sharedDir, QStringLiteral("/run/velmorvpn/shared"));
    EXPECT_EQ(parsed->stateDir, QStringLiteral("/var/lib/velmorvpn"));
    EXPECT_EQ(parsed->fwmark, 51820u);
    EXPECT_EQ(parsed->wireguardGo, QStringLiteral("/usr/bin/wireguard-go"));
    EXPECT_EQ(requestedAnswer(serviceCommandLine()), Answer::none);

    struct Case {
        const char *name;
        QStringList args;
        Answer answer;
    };
    // Help and version count only as the sole argument: "--help --version" gives Answer::none and
    // is left to the parser.
    const Case cases[] = {
        {"--help", {"velmorvpn-tunnel", "--help"}, Answer::help},
        {"-h", {"velmorvpn-tunnel", "-h"}, Answer::help},
        {"--version", {"velmorvpn-tunnel", "--version"}, Answer::version},
        {"nothing", {"velmorvpn-tunnel"}, Answer::none},
        {"an unknown option", {"velmorvpn-tunnel", "--bogus"}, Answer::none},
        {"--help among others", {"velmorvpn-tunnel", "--help", "--version"}, Answer::none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(requestedAnswer(c.args), c.answer);
    }
}

TEST(TunnelArguments, RefusesAnyOtherCommandLineAndSaysWhy) {
    struct Case {
        const char *name;
        QStringList args;
        const char *problem;
    };
    QStringList repeated = serviceCommandLine();
    // Appended by hand, because serviceCommandLine would replace the value of a known name instead
    // of repeating it.
    repeated << QStringLiteral("--fwmark") << QStringLiteral("1");
    QStringList missing = serviceCommandLine();
    // Takes out the name and its value together, so that no stray value is left and the case tests
    // just the missing option.
    missing.remove(missing.indexOf(QStringLiteral("--fwmark")), 2);
    // A last option without its value is reported as unexpected, not as missing. The descriptor
    // clash is blamed on --tun-fd, though --control-fd holds the same 3, and "0x10" shows that the
    // mark must be decimal.
    const Case cases[] = {
        {"an unknown option", serviceCommandLine({{"--bogus", "1"}}), "unexpected or repeated argument \"--bogus\""},
        {"an unknown option alone", {"velmorvpn-tunnel", "--bogus"}, "unexpected or repeated argument \"--bogus\""},
        {"--help among the service's arguments", serviceCommandLine({{"--help", "1"}}),
         "unexpected or repeated argument \"--help\""},
        {"a repeated option", repeated, "unexpected or repeated argument \"--fwmark\""},
        {"a value missing", {"velmorvpn-tunnel", "--control-fd"}, "unexpected or repeated argument \"--control-fd\""},
        {"an option missing", missing, "missing arguments"},
        {"nothing", {"velmorvpn-tunnel"}, "missing arguments"},
        {"a negative descriptor", serviceCommandLine({{"--control-fd", "-1"}}), "bad --control-fd"},
        {"one descriptor for both", serviceCommandLine({{"--tun-fd", "3"}}), "bad --tun-fd"},
        {"a name the kernel refuses", serviceCommandLine({{"--interface", ".."}}), "bad --interface"},
        {"a relative path", serviceCommandLine({{"--state-dir", "var/lib/velmorvpn"}}),
         "--shared-dir, --state-dir and --wireguard-go must be absolute paths"},
        {"a mark that is no number", serviceCommandLine({{"--fwmark", "0x10"}}), "bad --fwmark"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so a text left by an earlier refusal cannot satisfy the comparison.
        QString problem;
        EXPECT_FALSE(parseArguments(c.args, &problem).has_value());
        EXPECT_EQ(problem, QLatin1String(c.problem));
    }
}

TEST(TunnelArguments, HelpNamesEveryOptionOfTheServicesCommandLine) {
    const QString usage = tunnelUsage();
    const QStringList args = serviceCommandLine();
    // Starting at 1 and stepping by 2 visits the names at 1, 3 and so on up to 13, and skips their
    // values.
    for (qsizetype i = 1; i < args.size(); i += 2) {
        // The blank after the name keeps a longer option that merely begins with it from matching.
        EXPECT_TRUE(usage.contains(args[i] + u' ')) << args[i].toStdString();
    }
    for (const char *option : {"--help", "-h", "--version"}) {
        EXPECT_TRUE(usage.contains(QLatin1String(option))) << option;
        // Ties the text to the behaviour: an option the help names must also be answered when
        // given alone.
        EXPECT_NE(requestedAnswer({QStringLiteral("velmorvpn-tunnel"), QLatin1String(option)}), Answer::none) << option;
    }
}

} // namespace
} // namespace velmor::tunnel
