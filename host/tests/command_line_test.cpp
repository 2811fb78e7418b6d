/*
 * Pins how parseCommandLine sorts arguments into run, help, version or refuse, and holds the usage
 * text to the same options. The first test sends a table of argument lists through the parser; the
 * second looks up each option in usageText and parses it too, so neither side can drop one of
 * these three spellings unnoticed.
 */
#include "command_line.h"
#include "testing/qt_printers.h"

#include <gtest/gtest.h>

using velmor::host::CommandLine;
using velmor::host::parseCommandLine;

TEST(CommandLine, AnswersHelpAndVersionAndRefusesWhatIsNotTheProgramsOwn) {
    using Action = CommandLine::Action;
    struct Case {
        const char *name;
        QStringList arguments; // after the program's name
        Action action;
        QString unknown;
    };
    // Help beats version and version beats a refusal, wherever the options stand: --bogus before
    // --version still gives version. Among unknown ones the first is reported, so -x before
    // --bogus names -x.
    const Case cases[] = {
        {"nothing", {}, Action::run, {}},
        {"--help", {"--help"}, Action::help, {}},
        {"-h", {"-h"}, Action::help, {}},
        {"--version", {"--version"}, Action::version, {}},
        {"help wins over version", {"--version", "--help"}, Action::help, {}},
        {"help wins over an unknown option", {"--bogus", "--help"}, Action::help, {}},
        {"version wins over an unknown option", {"--bogus", "--version"}, Action::version, {}},
        {"an unknown option", {"--bogus"}, Action::refuse, "--bogus"},
        {"the first unknown one is named", {"-x", "--bogus"}, Action::refuse, "-x"},
        {"a stray argument", {"https://example.org"}, Action::refuse, "https://example.org"},
        {"no prefix matching", {"--hel"}, Action::refuse, "--hel"},
        // What Qt leaves once it has taken -platform and its value: nothing of the program's.
        {"Qt's options before the application object", {"-platform", "offscreen"}, Action::refuse, "-platform"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const CommandLine parsed = parseCommandLine(QStringList{QStringLiteral("velmorvpn")} + c.arguments);
        EXPECT_EQ(parsed.action, c.action);
        // Compared in every case, so a run, help or version answer must leave unknown empty, even
        // when --bogus was among the arguments.
        EXPECT_EQ(parsed.unknown, c.unknown);
    }
}

TEST(CommandLine, HelpNamesEveryOptionItAnswers) {
    const QString usage = velmor::host::usageText();
    EXPECT_TRUE(usage.startsWith(QStringLiteral("Usage: velmorvpn ")));
    for (const char *option : {"--help", "-h", "--version"}) {
        EXPECT_TRUE(usage.contains(QLatin1String(option))) << option;
        EXPECT_NE(parseCommandLine({QStringLiteral("velmorvpn"), QLatin1String(option)}).action,
                  CommandLine::Action::refuse)
            << option;
    }
}
