#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace velmor::tunnel {

// What the service hands the tunnel process on its command line.
struct Arguments {
    int controlFd = -1;
    int tunFd = -1;
    QString interfaceName;
    QString sharedDir;
    QString stateDir;
    std::uint32_t fwmark = 0;
    QString wireguardGo;
};

// The service starts us with a fixed argv (`args`, the program's name first); anything else is
// refused rather than guessed at, with the reason in `problem`.
std::optional<Arguments> parseArguments(const QStringList &args, QString *problem);

// Someone asking at a terminal: --help or --version as the one argument.
enum class Answer { none, help, version };
Answer requestedAnswer(const QStringList &args);

QString tunnelUsage();

} // namespace velmor::tunnel
