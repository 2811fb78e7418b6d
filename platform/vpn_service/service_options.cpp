/*
 * Turns the service's command line into a ServiceOptions and writes the help text. One loop walks
 * the arguments: switches set a flag, while options with a value pass it through the helpers
 * `path`, `name` or `number`, or through a test of their own, before it is stored. Anything
 * unacceptable leaves through `refuse` or a direct throw, so a caller gets a fully checked struct
 * or an exception, never a half-filled one. Options that are not given keep the defaults of the
 * struct, which are also the values the help text shows.
 */
#include "vpn_service/service_options.h"

#include "wireguard_engine/uapi.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <sys/un.h>

#include <algorithm>
#include <stdexcept>

namespace velmor::vpn_service {

namespace {

// Puts the option first in the message, so the user sees which argument to correct. As it never
// returns, the checks below can go straight on with a value they know is good.
[[noreturn]] void refuse(const QString &option, const QString &why) {
    throw std::invalid_argument((option + QStringLiteral(": ") + why).toStdString());
}

// Also serves octal, despite the name. The largest 32-bit value, 4294967295, has ten digits, so
// the length limit loses nothing useful and keeps the later 64-bit conversion from overflowing.
// Empty text needs its own test, since all_of is true for an empty range.
bool isDecimal(const QString &text, int base) {
    if (text.isEmpty() || text.size() > 10) {
        return false;
    }
    const char16_t last = base == 8 ? u'7' : u'9';
    // Compares with the ASCII digits themselves; QChar::isDigit would also let in the digits of
    // other scripts.
    return std::all_of(text.begin(), text.end(), [last](QChar c) { return c >= u'0' && c.unicode() <= last; });
}

// Digits only: no sign, blank or base prefix that the number parser would read past.
std::uint32_t number(const QString &option, const QString &text, std::uint32_t min, std::uint32_t max, int base = 10) {
    // For the socket mode this reads "an octal number from 0600 to 0666": the bounds are printed
    // in base 8 behind a literal zero.
    const QString range = base == 8 ? QStringLiteral("an octal number from 0%1 to 0%2").arg(min, 0, 8).arg(max, 0, 8)
                                    : QStringLiteral("a number from %1 to %2").arg(min).arg(max);
    if (!isDecimal(text, base)) {
        // Both strings go into one arg call, so a "%2" typed by the user is shown as it is and not
        // filled in.
        refuse(option, QStringLiteral("\"%1\" is not %2").arg(text, range));
    }
    // The range is tested in 64 bits, before narrowing: "4294967296" is refused as too large,
    // where an early cast would have turned it into 0.
    const qulonglong value = text.toULongLong(nullptr, base);
    if (value < min || value > max) {
        refuse(option, QStringLiteral("%1 is not %2").arg(text, range));
    }
    return static_cast<std::uint32_t>(value);
}

// Absolute and plain: every element a name, so the path is what it spells and nothing else.
QString path(const QString &option, const QString &text) {
    // A NUL inside the text would cut the path short once it is handed to the system as a C
    // string, and a line break would garble messages.
    const bool control =
        std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    // cleanPath collapses doubled slashes and drops a trailing one, so "/run//a" comes back as
    // "/run/a" and fails the comparison. The root is excluded by itself because cleaning leaves it
    // unchanged. The limit of 1024 counts UTF-16 units, not bytes.
    if (!text.startsWith(QLatin1Char('/')) || text == QLatin1String("/") || control || text.size() > 1024 ||
        QDir::cleanPath(text) != text || text.contains(QLatin1String("/./")) || text.endsWith(QLatin1String("/."))) {
        refuse(option, QStringLiteral("\"%1\" is not an absolute path without \".\", \"..\", doubled or trailing \"/\"")
                           .arg(text));
    }
    return text;
}

// The match is not anchored here, so each pattern must bring its own \A and \z or a good part
// inside a bad value would be enough. `what` completes the sentence "... is not".
QString name(const QString &option, const QString &text, const QRegularExpression &pattern, const char *what) {
    if (!pattern.match(text).hasMatch()) {
        refuse(option, QStringLiteral("\"%1\" is not %2").arg(text, QLatin1String(what)));
    }
    return text;
}

// The options that take a value, each handled below.
const QStringList kValueOptions{
    QStringLiteral("--socket"),         QStringLiteral("--socket-group"),  QStringLiteral("--socket-mode"),
    QStringLiteral("--state-dir"),      QStringLiteral("--shared-dir"),    QStringLiteral("--resolv-conf"),
    QStringLiteral("--dns-mode"),       QStringLiteral("--interface"),     QStringLiteral("--fwmark"),
    QStringLiteral("--route-table"),    QStringLiteral("--rule-priority"), QStringLiteral("--nft-table"),
    QStringLiteral("--tunnel-program"), QStringLiteral("--wireguard-go"),
};

} // namespace

// A repeated option overwrites the earlier value, but each occurrence must be valid. Help and
// version only set flags and do not end the loop, so a bad argument after --help still throws.
ServiceOptions parseServiceOptions(const QStringList &arguments) {
    // \z is used rather than $, which would also accept a line break after the name. Linux keeps
    // interface names in 16 bytes with the final NUL, hence 15 characters.
    static const QRegularExpression interfacePattern(QStringLiteral("\\A[A-Za-z0-9_.-]{1,15}\\z"));
    static const QRegularExpression tablePattern(QStringLiteral("\\A[A-Za-z][A-Za-z0-9_]{0,31}\\z"));
    // The question mark after the group makes the empty string a valid value.
    static const QRegularExpression groupPattern(QStringLiteral("\\A([A-Za-z_][A-Za-z0-9_.-]{0,31})?\\z"));
    ServiceOptions options;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &option = arguments.at(i);
        if (option == QLatin1String("--system")) {
            options.system = true;
            continue;
        }
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            options.showHelp = true;
            continue;
        }
        if (option == QLatin1String("--version")) {
            options.showVersion = true;
            continue;
        }
        // Tested before a value is looked for, so a mistyped last option is reported as unknown,
        // not as lacking a value. "--socket=/run/x" is unknown too, as values are separate
        // arguments. The list and the branches below must stay in step: a listed option without a
        // branch would swallow its value silently, and a branch without an entry is never reached.
        if (!kValueOptions.contains(option)) {
            throw std::invalid_argument(("unknown option " + option).toStdString());
        }
        if (i + 1 >= arguments.size()) {
            refuse(option, QStringLiteral("a value is missing"));
        }
        // The next argument is the value whatever it looks like: in "--socket --system" the second
        // word is taken as a path and refused for lacking the leading slash.
        const QString value = arguments.at(++i);
        if (option == QLatin1String("--socket")) {
            options.socketPath = path(option, value);
            // sun_path holds bytes, so the encoded name is measured, in which one character may
            // take several. Equality is refused to leave room for the final NUL: with Linux's 108
            // bytes the longest path has 107.
            if (static_cast<std::size_t>(QFile::encodeName(value).size()) >= sizeof(sockaddr_un::sun_path)) {
                refuse(option,
                       QStringLiteral("a socket path has at most %1 bytes").arg(sizeof(sockaddr_un::sun_path) - 1));
            }
        } else if (option == QLatin1String("--socket-group")) {
            options.socketGroup = name(option, value, groupPattern, "a group name (or empty for root only)");
        } else if (option == QLatin1String("--socket-mode")) {
            // "660" and "0660" both give 0660. Within these bounds the owner's digit is always 6,
            // so the owner can read and write.
            options.socketMode = number(option, value, 0600, 0666, 8);
        } else if (option == QLatin1String("--state-dir")) {
            options.stateDir = path(option, value);
        } else if (option == QLatin1String("--shared-dir")) {
            options.sharedDir = path(option, value);
        } else if (option == QLatin1String("--resolv-conf")) {
            options.resolvConf = path(option, value);
        } else if (option == QLatin1String("--dns-mode")) {
            if (value != QLatin1String("auto") && value != QLatin1String("file") &&
                value != QLatin1String("resolved")) {
                refuse(option, QStringLiteral("\"%1\" is not auto, file or resolved").arg(value));
            }
            options.dnsMode = value;
        } else if (option == QLatin1String("--interface")) {
            options.interfaceName =
                name(option, value, interfacePattern, "an interface name (1 to 15 letters, digits, '_', '-', '.')");
            // The pattern alone would admit "." and "..", which Linux does not accept as interface
            // names, so the engine's own test must agree as well.
            if (!wireguard::UapiClient::isValidInterfaceName(value)) {
                refuse(option, QStringLiteral("\"%1\" is a name the kernel refuses").arg(value));
            }
        } else if (option == QLatin1String("--fwmark")) {
            // Zero is out because it is the mark of packets nobody has marked.
            options.fwmark = number(option, value, 1, 0xffffffffU);
        } else if (option == QLatin1String("--route-table")) {
            options.routeTable = number(option, value, 1, 0xfffffff0U);
            // These are default, main and local, which lie inside the allowed range and so need a
            // test of their own.
            if (options.routeTable == 253 || options.routeTable == 254 || options.routeTable == 255) {
                refuse(option, QStringLiteral("%1 is one of the kernel's own tables").arg(value));
            }
        } else if (option == QLatin1String("--rule-priority")) {
            // Our rules take this number and the three after it, all before main's at 32766.
            options.rulePriority = number(option, value, 1, 32762);
        } else if (option == QLatin1String("--nft-table")) {
            options.nftTable = name(option, value, tablePattern, "an nftables table name");
        } else if (option == QLatin1String("--tunnel-program")) {
            options.tunnelProgram = path(option, value);
        } else if (option == QLatin1String("--wireguard-go")) {
            options.wireguardGo = path(option, value);
        }
    }
    return options;
}

QString serviceUsage() {
    const ServiceOptions defaults;
    // Each arg call fills the lowest placeholders still left, so the order of the calls matters:
    // the first takes %1 to %9, the two numbers %10 and %11, the last %12 to %14. The mode is
    // converted to octal beforehand and follows a literal zero, giving 0660.
    return QStringLiteral("Usage: velmorvpn-service [option...]\n"
                          "The VelmorVPN service: sets up the tunnel, its routes, DNS and kill switch for the\n"
                          "desktop program. Installed, it runs as the systemd unit velmorvpn-service.\n"
                          "\n"
                          "Options:\n"
                          "  --system                 Change the network of the machine itself (the unit's);\n"
                          "                           without it, only inside a network namespace.\n"
                          "  --socket PATH            Control socket (%1).\n"
                          "  --socket-group GROUP     Group that may use it; empty for root only (%2).\n"
                          "  --socket-mode MODE       Its octal mode (0%3).\n"
                          "  --state-dir PATH         State: the saved profile (%4).\n"
                          "  --shared-dir PATH        Directory shared with the tunnel process (%5).\n"
                          "  --resolv-conf PATH       resolv.conf to write in file mode (%6).\n"
                          "  --dns-mode MODE          auto, file or resolved (%7).\n"
                          "  --interface NAME         Tunnel interface (%8).\n"
                          "  --fwmark NUMBER          First mark of the engine's packets to try; each tunnel\n"
                          "                           takes the first that no routing rule uses (%9).\n"
                          "  --route-table NUMBER     First routing table of the tunnel's routes to try; each\n"
                          "                           tunnel takes the first that is empty and unused (%10).\n"
                          "  --rule-priority NUMBER   First of the four priorities of its policy rules (%11).\n"
                          "  --nft-table NAME         nftables table of the kill switch (%12).\n"
                          "  --tunnel-program PATH    The tunnel process (%13).\n"
                          "  --wireguard-go PATH      wireguard-go (%14).\n"
                          "  -h, --help               Show this help and exit.\n"
                          "  --version                Show the version and exit.\n")
        .arg(defaults.socketPath, defaults.socketGroup, QString::number(defaults.socketMode, 8), defaults.stateDir,
             defaults.sharedDir, defaults.resolvConf, defaults.dnsMode, defaults.interfaceName,
             QString::number(defaults.fwmark))
        .arg(defaults.routeTable)
        .arg(defaults.rulePriority)
        .arg(defaults.nftTable, defaults.tunnelProgram, defaults.wireguardGo);
}

} // namespace velmor::vpn_service
