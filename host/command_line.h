#pragma once

#include <QString>
#include <QStringList>

namespace velmor::host {

// What the command line asks of the program. Qt's own options (-platform, -style, ...) are taken
// out by the application object; read before it exists, they are left unjudged.
struct CommandLine {
    enum class Action { run, help, version, refuse };
    Action action = Action::run;
    // For refuse: the argument that is not the program's.
    QString unknown;
};

// `arguments` with the program's name first. --help (or -h) wins over --version; either wins over
// an argument the program does not know, which refuses the start.
CommandLine parseCommandLine(const QStringList &arguments);

QString usageText();
QString versionText();

} // namespace velmor::host
