#include "vpn_service/service_options.h"

#include <QRegularExpression>

#include <stdexcept>

namespace velmor::vpn_service {

namespace {

[[noreturn]] void refuse(const QString &option) {
    throw std::invalid_argument(("invalid or missing value for " + option).toStdString());
}

std::uint32_t number(const QString &option, const QString &text, std::uint32_t min, std::uint32_t max, int base = 10) {
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, base);
    if (!ok || value < min || value > max) {
        refuse(option);
    }
    return static_cast<std::uint32_t>(value);
}

QString path(const QString &option, const QString &text) {
    // Absolute and plain: no relative parts that could point elsewhere than meant.
    if (!text.startsWith(QLatin1Char('/')) || text.contains(QLatin1String("/../")) || text.endsWith(QLatin1String("/.."))
        || text.contains(QChar(0))) {
        refuse(option);
    }
    return text;
}

QString name(const QString &option, const QString &text, const QRegularExpression &pattern) {
    if (!pattern.match(text).hasMatch()) {
        refuse(option);
    }
    return text;
}

} // namespace

ServiceOptions parseServiceOptions(const QStringList &arguments) {
    static const QRegularExpression interfacePattern(QStringLiteral("\\A[A-Za-z0-9_.-]{1,15}\\z"));
    static const QRegularExpression tablePattern(QStringLiteral("\\A[A-Za-z][A-Za-z0-9_]{0,31}\\z"));
    static const QRegularExpression groupPattern(QStringLiteral("\\A([A-Za-z_][A-Za-z0-9_.-]{0,31})?\\z"));
    ServiceOptions options;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &option = arguments.at(i);
        if (option == QLatin1String("--system")) {
            options.system = true;
            continue;
        }
        if (option == QLatin1String("--version")) {
            options.showVersion = true;
            continue;
        }
        if (i + 1 >= arguments.size()) {
            refuse(option);
        }
        const QString value = arguments.at(++i);
        if (option == QLatin1String("--socket")) {
            options.socketPath = path(option, value);
        } else if (option == QLatin1String("--socket-group")) {
            options.socketGroup = name(option, value, groupPattern);
        } else if (option == QLatin1String("--socket-mode")) {
            options.socketMode = number(option, value, 0600, 0666, 8);
        } else if (option == QLatin1String("--state-dir")) {
            options.stateDir = path(option, value);
        } else if (option == QLatin1String("--shared-dir")) {
            options.sharedDir = path(option, value);
        } else if (option == QLatin1String("--resolv-conf")) {
            options.resolvConf = path(option, value);
        } else if (option == QLatin1String("--dns-mode")) {
            if (value != QLatin1String("auto") && value != QLatin1String("file") && value != QLatin1String("resolved")) {
                refuse(option);
            }
            options.dnsMode = value;
        } else if (option == QLatin1String("--interface")) {
            options.interfaceName = name(option, value, interfacePattern);
        } else if (option == QLatin1String("--fwmark")) {
            options.fwmark = number(option, value, 1, 0xffffffffU);
        } else if (option == QLatin1String("--route-table")) {
            options.routeTable = number(option, value, 1, 0xfffffff0U);
            if (options.routeTable == 253 || options.routeTable == 254 || options.routeTable == 255) {
                refuse(option); // the kernel's own tables
            }
        } else if (option == QLatin1String("--rule-priority")) {
            options.rulePriority = number(option, value, 1, 32000 * 2);
        } else if (option == QLatin1String("--nft-table")) {
            options.nftTable = name(option, value, tablePattern);
        } else if (option == QLatin1String("--tunnel-program")) {
            options.tunnelProgram = path(option, value);
        } else if (option == QLatin1String("--wireguard-go")) {
            options.wireguardGo = path(option, value);
        } else {
            throw std::invalid_argument(("unknown option " + option).toStdString());
        }
    }
    return options;
}

} // namespace velmor::vpn_service
