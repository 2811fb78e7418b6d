/*
 * Turns the argument list into one action and supplies the texts for help and version. The parse
 * reads only its list and keeps no state, so it can be run again on a shorter list.
 */
#include "command_line.h"

namespace velmor::host {

CommandLine parseCommandLine(const QStringList &arguments) {
    CommandLine result;
    // Skips the program's name; an empty list leaves the action at run.
    for (const QString &argument : arguments.mid(1)) {
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            return {CommandLine::Action::help, {}};
        }
        if (argument == QLatin1String("--version")) {
            result = {CommandLine::Action::version, {}};
        } else if (result.action == CommandLine::Action::run) {
            // The first unknown argument is kept, and the loop goes on: "x y --version" refuses x,
            // passes over y, then becomes version.
            result = {CommandLine::Action::refuse, argument};
        }
    }
    return result;
}

QString usageText() {
    return QStringLiteral("Usage: velmorvpn [option...]\n"
                          "The VelmorVPN desktop program: sign in, pick a location and connect.\n"
                          "\n"
                          "Options:\n"
                          "  -h, --help   Show this help and exit.\n"
                          "  --version    Show the version and exit.\n"
                          "\n"
                          "The options of every Qt program, such as -platform NAME and -style NAME, are\n"
                          "taken as well. The tunnel is set up by the VPN service (velmorvpn-service);\n"
                          "see velmorvpn(1).\n");
}

QString versionText() {
    return QStringLiteral("velmorvpn " VELMORVPN_VERSION "\n");
}

} // namespace velmor::host
