/*
 * Pins down how parseServiceOptions turns an argument list into a ServiceOptions and how it
 * refuses one. The tests share no state: each passes a list without a program name, then reads
 * either the fields of the result or the text of the std::invalid_argument thrown. The last test
 * goes the other way, feeding the option names found in serviceUsage() back into the parser, so
 * that the help text and the parser cannot drift apart.
 */
#include "vpn_service/service_options.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmor::vpn_service {
namespace {

TEST(ServiceOptions, DefaultsAreTheInstalledOnesAndEveryPathIsAnOption) {
    // An empty list is valid input, so the service can start without arguments and take its
    // defaults.
    const auto defaults = parseServiceOptions({});
    EXPECT_EQ(defaults.socketPath, QStringLiteral("/run/velmorvpn/control.sock"));
    EXPECT_EQ(defaults.stateDir, QStringLiteral("/var/lib/velmorvpn"));
    EXPECT_EQ(defaults.sharedDir, QStringLiteral("/run/velmorvpn/shared"));
    EXPECT_EQ(defaults.socketMode, 0660u);
    EXPECT_FALSE(defaults.system);

    // --system is a flag: the argument after it is read as an option again, while the other
    // options here each consume the one that follows.
    const auto options =
        parseServiceOptions({QStringLiteral("--system"), QStringLiteral("--socket"), QStringLiteral("/tmp/x/s"),
                             QStringLiteral("--interface"), QStringLiteral("vl1234abcdc"),
                             QStringLiteral("--socket-mode"), QStringLiteral("0666"), QStringLiteral("--fwmark"),
                             QStringLiteral("4242"), QStringLiteral("--dns-mode"), QStringLiteral("file")});
    EXPECT_TRUE(options.system);
    EXPECT_EQ(options.socketPath, QStringLiteral("/tmp/x/s"));
    EXPECT_EQ(options.interfaceName, QStringLiteral("vl1234abcdc"));
    // The mode is read as octal: "0666" must become 6*64 + 6*8 + 6 = 438, so a decimal reading,
    // 666, would fail here.
    EXPECT_EQ(options.socketMode, 0666u);
    EXPECT_EQ(options.fwmark, 4242u);
    EXPECT_EQ(options.dnsMode, QStringLiteral("file"));
}

TEST(ServiceOptions, RefusesValuesThatCouldReachFurtherThanMeant) {
    // Each row is a whole argument list with one thing wrong, and the option at fault comes first
    // because the loop looks for that first element in the message. Some rows sit at a limit: the
    // 18 letters of "way-too-long-name0" exceed the 15 that Linux allows an interface name, 5 +
    // 120 = 125 bytes exceed the 108 of sun_path, 254 is the kernel's main routing table, and the
    // 8 in "0680" is no octal digit.
    const QStringList refused[] = {
        {QStringLiteral("--socket"), QStringLiteral("relative/path")},
        {QStringLiteral("--state-dir"), QStringLiteral("/var/lib/../../etc")},
        {QStringLiteral("--interface"), QStringLiteral("way-too-long-name0")},
        {QStringLiteral("--interface"), QStringLiteral("a\"b")},
        {QStringLiteral("--nft-table"), QStringLiteral("t; flush ruleset")},
        {QStringLiteral("--route-table"), QStringLiteral("254")},
        {QStringLiteral("--socket-mode"), QStringLiteral("0777")},
        {QStringLiteral("--dns-mode"), QStringLiteral("magic")},
        {QStringLiteral("--fwmark")},
        {QStringLiteral("--unknown"), QStringLiteral("x")},
        // Names the kernel gives another meaning.
        {QStringLiteral("--interface"), QStringLiteral(".")},
        {QStringLiteral("--interface"), QStringLiteral("..")},
        {QStringLiteral("--interface"), QString()},
        // Paths that are not what they spell.
        {QStringLiteral("--state-dir"), QStringLiteral("/")},
        {QStringLiteral("--state-dir"), QStringLiteral("/var/lib/./velmorvpn")},
        {QStringLiteral("--shared-dir"), QStringLiteral("/run//velmorvpn")},
        {QStringLiteral("--shared-dir"), QStringLiteral("/run/velmorvpn/")},
        {QStringLiteral("--resolv-conf"), QStringLiteral("/etc/resolv.conf/.")},
        {QStringLiteral("--tunnel-program"), QStringLiteral("/usr/lib/velmorvpn/..")},
        {QStringLiteral("--wireguard-go"), QStringLiteral("/usr/bin/wireguard\ngo")},
        {QStringLiteral("--socket"), QStringLiteral("/run/") + QString(120, u'a')}, // no room in sun_path
        // Numbers in one spelling only, within what the kernel and the rules' order allow.
        {QStringLiteral("--fwmark"), QStringLiteral("+51820")},
        {QStringLiteral("--fwmark"), QStringLiteral(" 51820")},
        {QStringLiteral("--fwmark"), QStringLiteral("0")},
        {QStringLiteral("--route-table"), QStringLiteral("0x10")},
        {QStringLiteral("--rule-priority"), QStringLiteral("32765")}, // its band would follow main's rule
        {QStringLiteral("--rule-priority"), QStringLiteral("32763")},
        {QStringLiteral("--rule-priority"), QStringLiteral("0")},
        {QStringLiteral("--socket-mode"), QStringLiteral("+660")},
        {QStringLiteral("--socket-mode"), QStringLiteral("0680")},
        // Group names as the user database spells them.
        {QStringLiteral("--socket-group"), QStringLiteral("-velmorvpn")},
        {QStringLiteral("--socket-group"), QStringLiteral("velmor vpn")},
    };
    for (const auto &arguments : refused) {
        // ADD_FAILURE does not leave the loop, so one run reports each row that was wrongly
        // accepted. An exception of another type is not caught here and fails the test.
        try {
            parseServiceOptions(arguments);
            ADD_FAILURE() << "accepted: " << arguments.join(' ').toStdString();
        } catch (const std::invalid_argument &error) {
            // The message names the option, so the admin knows which one to fix.
            EXPECT_NE(std::string(error.what()).find(arguments.front().toStdString()), std::string::npos)
                << error.what();
        }
    }
}

TEST(ServiceOptions, AcceptsTheValuesTheLabAndTheUnitUse) {
    // --socket-group is given twice, first empty and then with a name. The empty value must not be
    // refused, unlike an empty --interface, and the later value must win.
    const auto options = parseServiceOptions(
        {QStringLiteral("--socket"),        QStringLiteral("/tmp/vks-test.Ab12Cd/sock/control.sock"),
         QStringLiteral("--socket-group"),  QString(),
         QStringLiteral("--socket-mode"),   QStringLiteral("0600"),
         QStringLiteral("--state-dir"),     QStringLiteral("/tmp/vks-test.Ab12Cd/state"),
         QStringLiteral("--interface"),     QStringLiteral("vl1a2b3cc"),
         QStringLiteral("--nft-table"),     QStringLiteral("vks_test"),
         QStringLiteral("--route-table"),   QStringLiteral("51820"),
         QStringLiteral("--rule-priority"), QStringLiteral("32762"),
         QStringLiteral("--fwmark"),        QStringLiteral("4294967295"),
         QStringLiteral("--socket-group"),  QStringLiteral("velmorvpn")});
    EXPECT_EQ(options.socketGroup, QStringLiteral("velmorvpn"));
    EXPECT_EQ(options.socketMode, 0600u);
    // This is the highest priority accepted: the test above has the next one, 32763, refused. The
    // kernel's own rule for the main table sits at 32766, and lower numbers are looked up first.
    EXPECT_EQ(options.rulePriority, 32762u);
    // 4294967295 is 2^32 - 1, the largest 32-bit mark; a parser going through a signed int would
    // lose it.
    EXPECT_EQ(options.fwmark, 4294967295u);
    EXPECT_EQ(options.interfaceName, QStringLiteral("vl1a2b3cc"));
}

TEST(ServiceOptions, AnswersHelpAndVersionAndNamesAnOptionItDoesNotKnow) {
    // A row expects one of two outcomes: with a null refusal the parse must succeed and the two
    // flags are compared, otherwise it must throw and the flags play no part.
    struct Case {
        const char *name;
        QStringList arguments;
        bool help;
        bool version;
        const char *refusal; // the message, when refused
    };
    // "--bogus" gets the same message with and without a value, so the name has to be judged
    // before a value is looked for. A bare word such as "velmor0" stands where an option is
    // expected and is reported as one.
    const Case cases[] = {
        {"--help", {"--help"}, true, false, nullptr},
        {"-h", {"-h"}, true, false, nullptr},
        {"--version", {"--version"}, false, true, nullptr},
        {"--help after the unit's options",
         {"--system", "--socket", "/run/velmorvpn/control.sock", "--help"},
         true,
         false,
         nullptr},
        {"an unknown option alone", {"--bogus"}, false, false, "unknown option --bogus"},
        {"an unknown option with a value", {"--bogus", "1"}, false, false, "unknown option --bogus"},
        {"a stray value", {"velmor0"}, false, false, "unknown option velmor0"},
        {"a known option without its value", {"--interface"}, false, false, "--interface: a value is missing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const ServiceOptions options = parseServiceOptions(c.arguments);
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
            EXPECT_EQ(options.showHelp, c.help);
            EXPECT_EQ(options.showVersion, c.version);
        } catch (const std::invalid_argument &error) {
            // A refusal nobody expected ends the test here and shows the parser's message; the
            // trace above adds the row's name.
            ASSERT_NE(c.refusal, nullptr) << error.what();
            // The whole text is compared here, while the refusal test only searches for the
            // option's name in it.
            EXPECT_STREQ(error.what(), c.refusal);
        }
    }
}

TEST(ServiceOptions, HelpNamesOptionsTheParserKnowsWithTheirDefaults) {
    const QString usage = serviceUsage();
    // The look-behind skips a dash that follows a word character or another dash. So
    // "--socket-mode" is captured once as a whole, and "/usr/bin/wireguard-go" does not yield an
    // option "-go".
    const QRegularExpression optionPattern(QStringLiteral("(?<![\\w-])(--?[a-z][a-z-]*)"));
    QStringList named;
    for (auto match = optionPattern.globalMatch(usage); match.hasNext();) {
        named << match.next().captured(1);
    }
    // Without a lower bound, a pattern that matched nothing would let the loop below pass without
    // testing anything. Repeated names count each time, since this is a plain list.
    ASSERT_GE(named.size(), 17) << usage.toStdString();
    for (const QString &option : named) {
        SCOPED_TRACE(option.toStdString());
        try {
            // A flag parses on its own and does not throw. An option that the help names but the
            // parser does not know would say "unknown option" instead, and so fail the comparison
            // below.
            parseServiceOptions({option});
        } catch (const std::invalid_argument &error) {
            // A value option alone lacks its value; it is not unknown.
            EXPECT_EQ(std::string(error.what()), (option + QStringLiteral(": a value is missing")).toStdString());
        }
    }
    // Taken from the struct itself and not from the parser, so the help is compared with the
    // defaults that the fields are declared with.
    const ServiceOptions defaults;
    for (const QString &value :
         {defaults.socketPath, defaults.stateDir, defaults.sharedDir, defaults.tunnelProgram, defaults.wireguardGo}) {
        // This finds the value anywhere in the text; it does not check that it stands beside its
        // own option.
        EXPECT_TRUE(usage.contains(value)) << value.toStdString();
    }
}

} // namespace
} // namespace velmor::vpn_service
