/*
 * Pins the exact text of a log line: an arrow, the tag padded on the left to thirty characters,
 * then each value after " - ". The first three tests call lineOf directly and compare strings, so
 * the layout is checked without any output. The last test logs through l under a console capture
 * and expects the text lineOf gives, which ties the printed line to that format.
 */
#include "testing/console_capture.h"
#include "testing/qt_printers.h"
#include "util/log.h"

#include <QDateTime>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <gtest/gtest.h>

using velmor::log::lineOf;
using velmor::testing::ConsoleCapture;

namespace {

QString spaces(int n) {
    return QString(n, u' ');
}

TEST(LogLine, PadsTheTagToThirtyCharacters) {
    // Thirty characters fill the width exactly, so no space is added; thirty-one overflow it and
    // must stay whole. AppInitializer has 14, hence its 16 spaces.
    const QString tag30 = QString(30, u'x');
    const QString tag31 = QString(31, u'y');
    const struct {
        QString line;
        QString expected;
    } cases[] = {
        {lineOf(QStringLiteral("AppInitializer"), QStringLiteral("Already initialized, skipping")),
         QStringLiteral("-->") + spaces(16) + QStringLiteral("AppInitializer - Already initialized, skipping")},
        {lineOf(QStringLiteral("A")), QStringLiteral("-->") + spaces(29) + QStringLiteral("A")},
        {lineOf(QString()), QStringLiteral("-->") + spaces(30)},
        {lineOf(tag30), QStringLiteral("-->") + tag30},
        {lineOf(tag31, 1), QStringLiteral("-->") + tag31 + QStringLiteral(" - 1")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.line, c.expected);
}

TEST(LogLine, EachGivenValueInOrder) {
    const QString prefix = QStringLiteral("-->") + spaces(27) + QStringLiteral("VPN");
    EXPECT_EQ(lineOf(QStringLiteral("VPN"), 42, true, 2.5), prefix + QStringLiteral(" - 42 - true - 2.5"));
    EXPECT_EQ(lineOf(QStringLiteral("VPN"), QStringLiteral("a"), QUrl(QStringLiteral("https://x.example/p"))),
              prefix + QStringLiteral(" - a - https://x.example/p"));
    EXPECT_EQ(lineOf(QStringLiteral("VPN"), QString()), prefix + QStringLiteral(" - "))
        << "an empty text is still given";
}

TEST(LogLine, ValueWithoutTextIsRenderedForDebugging) {
    const QString line = lineOf(QStringLiteral("T"), QVariantMap{{QStringLiteral("status"), 7}});
    const QString prefix = QStringLiteral("-->") + spaces(29) + QStringLiteral("T - ");
    ASSERT_TRUE(line.startsWith(prefix)) << line.toStdString();
    // Only the key and the value are looked for, so the test does not depend on how the map's
    // debug text is laid out.
    EXPECT_TRUE(line.contains(QStringLiteral("status")) && line.contains(u'7')) << line.toStdString();
    EXPECT_NE(lineOf(QStringLiteral("T"), QVariant()), prefix) << "an invalid value is not printed as nothing";
}

TEST(LogLine, PrintsTheLineUnquotedToTheDebugConsole) {
    // Must exist before the call to l, or the line would not be captured.
    ConsoleCapture console;
    velmor::log::l(QStringLiteral("Tag"), QStringLiteral("two words"), 3);
    EXPECT_EQ(console.lines(), QStringList{lineOf(QStringLiteral("Tag"), QStringLiteral("two words"), 3)});
}

} // namespace
