/*
 * Pins down the rules behind the server card and its country flag without building a widget. Most
 * tests hold a table of inputs and expected results, loop over it and pass the values straight to
 * the function under test, so a new rule is usually a new row. A trace or a streamed value names
 * the failing row. Catalogue labels are turned into English text before they are compared, and the
 * icon tests share one site configuration. The image test is the exception: its steps build on one
 * another, because it counts how many pictures have been drawn so far.
 */
#include "ui/common/country_flags.h"
#include "ui/common/server_card_model.h"

#include "l10n/app_localizations.h"

#include <QColor>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace velmor {
namespace {

using Role = ColorRole;

// Resolves a catalogue entry, a pointer to a member function, by calling it on the English
// localizations. The lookup is static, so it runs once and the later calls reuse it. The expected
// strings in the tables therefore have to be the English ones.
QString textOf(CatalogueText text) {
    static const auto en = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    return (*en.*text)();
}

// Sets the id, country and city and leaves the other fields at their defaults. Country and city
// stay optional because a missing value and an empty string are separate inputs; the name tests
// pass both.
VpnServer server(const QString &id, std::optional<QString> country = std::nullopt,
                 std::optional<QString> city = std::nullopt) {
    VpnServer row;
    row.id = id;
    row.country = std::move(country);
    row.city = std::move(city);
    return row;
}

// A country gives "Country - City", or the country alone when the city is missing, empty or the
// same word. Without a country, or with an empty one, the name comes from the id and a city is
// ignored: "de-frankfurt" with city Frankfurt gives "De Frankfurt", not "Frankfurt".
TEST(ServerCard, DisplayNames) {
    struct Case {
        VpnServer row;
        QString name;
    };
    // The id rows fix the fine points. In "us--east-3" the digit goes and each hyphen becomes a
    // space, so two spaces stay in the middle and one at the end. "wg01" and "12" would have no
    // letters left after stripping, so they come back unchanged. Capitalising "ß" yields two
    // letters, hence "SStadt". The prefix is matched in lower case, so "WGparis" keeps it.
    const std::vector<Case> cases = {
        {server("de-berlin", "Germany", "Berlin"), "Germany - Berlin"},
        {server("sg", "Singapore", "Singapore"), "Singapore"},
        {server("de-x", "Germany", ""), "Germany"},
        {server("de-x", "Germany"), "Germany"},
        {server("wguk01", ""), "United Kingdom"},
        {server("wgusa"), "United States"},
        {server("wgcanada02"), "Canada"},
        {server("nl-amsterdam"), "Nl Amsterdam"},
        {server("de-frankfurt", std::nullopt, "Frankfurt"), "De Frankfurt"},
        {server("us--east-3"), "Us  East "},
        {server("wg01"), "wg01"},
        {server("12"), "12"},
        {server(""), ""},
        {server(QStringLiteral("wgstraße")), QStringLiteral("Straße")},
        {server(QStringLiteral("wgßtadt")), QStringLiteral("SStadt")},
        {server("WGparis"), "WGparis"},
    };
    // The trace carries the row's id, since several rows differ in nothing but their id and a bare
    // mismatch would not tell them apart.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row.id.toStdString());
        EXPECT_EQ(resolveServerDisplayName(c.row), c.name);
    }
}

TEST(ServerCard, LoadPercentAndItsColour) {
    struct Case {
        double load;
        int percent;
        // Empty at 0 percent, where there is no load to colour.
        std::optional<Role> role;
    };
    // The colour changes at 50 and at 80, and both limits belong to the higher band: 49 is still
    // protectedState, 50 is inProgress, 79 is inProgress and 80 is notProtected. A load of 0.004
    // comes to 0 percent and so gets no colour either.
    const std::vector<Case> cases = {
        {0.0, 0, std::nullopt},           {0.004, 0, std::nullopt},       {-0.2, 0, std::nullopt},
        {0.49, 49, Role::protectedState}, {0.5, 50, Role::inProgress},    {0.79, 79, Role::inProgress},
        {0.8, 80, Role::notProtected},    {1.0, 100, Role::notProtected}, {1.7, 100, Role::notProtected},
        {std::nan(""), 0, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.load);
        // The role is worked out from the whole percentage, not from the raw load, so the colour
        // agrees with the number on display.
        const int percent = serverLoadPercent(c.load);
        EXPECT_EQ(percent, c.percent);
        EXPECT_EQ(serverLoadRole(percent), c.role);
    }
}

TEST(ServerCard, LatencyBadges) {
    // A ping of 0 counts as not measured and gives the same badge as a missing one: no number,
    // secondary text colour. From 1 upwards the bands begin at 50 and 150, with the limit in the
    // slower band.
    const std::vector<std::pair<std::optional<qint64>, ServerPingBadge>> cases = {
        {std::nullopt, {std::nullopt, Role::textSecondary}},
        {0, {std::nullopt, Role::textSecondary}},
        {1, {1, Role::protectedState}},
        {49, {49, Role::protectedState}},
        {50, {50, Role::inProgress}},
        {149, {149, Role::inProgress}},
        {150, {150, Role::notProtected}},
    };
    for (const auto &[ping, badge] : cases) {
        // A missing ping is printed as -1 in the failure message, which keeps it apart from the
        // row with 0.
        EXPECT_EQ(serverPingBadge(ping), badge) << ping.value_or(-1);
    }

    // The quick-connect card has its latency as text, so the number must be found inside it. The
    // unit, a space, a leading "~" and a thousands comma are tolerated: "1,200 ms" must read as
    // 1200, since stopping at the comma would give 1 and the fast colour. Text without digits is
    // inactive. Unlike the badge, "0ms" counts as fast, and a number too long for 64 bits still
    // counts as slow.
    const std::vector<std::pair<QString, Role>> quick = {
        {"N/A", Role::inactive},        {"", Role::inactive},
        {"42ms", Role::protectedState}, {"~49 ms", Role::protectedState},
        {"50ms", Role::inProgress},     {"149", Role::inProgress},
        {"150 ms", Role::notProtected}, {"1,200 ms", Role::notProtected},
        {"0ms", Role::protectedState},  {"99999999999999999999999 ms", Role::notProtected},
    };
    for (const auto &[text, role] : quick) {
        EXPECT_EQ(quickConnectPingRole(text), role) << text.toStdString();
    }
}

TEST(ServerCard, ActionButtonStatusAndBorderByCardState) {
    // A null button, statusLine or pill means that part is absent. An empty action beside a
    // non-null button is a different case: the button is shown but does nothing.
    struct Case {
        bool selected, connected, connecting;
        const char *button; // nullptr: no button
        std::optional<ServerCardAction> action;
        bool filled;
        const char *statusLine;
        const char *pill;
        std::optional<Role> border;
        qreal borderWidth;
    };
    // Connected outranks the other two flags: the last row is also connecting, yet has no button
    // and reads "Connected". Connecting on an unselected card adds a status line but leaves its
    // Select button working. On a selected card it replaces Connect with a filled label that has
    // no action.
    const std::vector<Case> cases = {
        {false, false, false, "Select", ServerCardAction::select, false, nullptr, nullptr, std::nullopt, 1},
        {false, false, true, "Select", ServerCardAction::select, false, "Connecting...", nullptr, std::nullopt, 1},
        {true, false, false, "Connect", ServerCardAction::connect, true, nullptr, "Selected", Role::teal, 1.5},
        {true, false, true, "Connecting...", std::nullopt, true, "Connecting...", "Selected", Role::teal, 1.5},
        {true, true, false, nullptr, std::nullopt, false, "Connected", "Connected", Role::protectedState, 1.5},
        {false, true, true, nullptr, std::nullopt, false, "Connected", "Connected", Role::protectedState, 1.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "selected " << c.selected << " connected " << c.connected << " connecting "
                                        << c.connecting);
        const auto button = serverCardActionButton(c.selected, c.connected, c.connecting);
        // Presence is asserted before the value is read, so a missing button fails here. ASSERT
        // leaves the test at once, and the rows after a failing one are not checked.
        ASSERT_EQ(button.has_value(), c.button != nullptr);
        if (button) {
            EXPECT_EQ(textOf(button->label), QString::fromLatin1(c.button));
            EXPECT_EQ(button->action, c.action);
            EXPECT_EQ(button->filled, c.filled);
        }
        // Selection plays no part in the status line, which is why it is not passed in.
        const auto line = serverCardStatusLine(c.connected, c.connecting);
        ASSERT_EQ(line.has_value(), c.statusLine != nullptr);
        if (line) {
            EXPECT_EQ(textOf(line->text), QString::fromLatin1(c.statusLine));
            EXPECT_EQ(line->role, c.connected ? Role::protectedState : Role::inProgress);
        }
        // The pill does not depend on connecting, so a selected card keeps "Selected" while its
        // connection is being made.
        const auto pill = serverCardStatusPill(c.selected, c.connected);
        ASSERT_EQ(pill.has_value(), c.pill != nullptr);
        if (pill) {
            EXPECT_EQ(textOf(pill->text), QString::fromLatin1(c.pill));
        }
        const auto border = serverCardBorder(c.selected, c.connected);
        EXPECT_EQ(border.role, c.border);
        // Exact comparison works here because 1 and 1.5 both have exact binary values.
        EXPECT_EQ(border.width, c.borderWidth);
    }
}

// An outcome pairs "the card used the key" with the stop to move to. {true, none} keeps the key
// but leaves focus in place, as at the last stop. {false, none} lets the key go on to the list, as
// for Down, Return or the start key on the row.
TEST(ServerCard, ArrowKeysMoveAlongTheStopsInTheTextDirection) {
    using Stop = ServerCardStop;
    const auto ltr = Qt::LeftToRight;
    const auto rtl = Qt::RightToLeft;
    struct Case {
        Stop from;
        int key;
        Qt::LayoutDirection direction;
        bool connected;
        ServerCardKeyOutcome outcome;
    };
    // The stops run row, favorite, action. Right moves forward in left-to-right text and Left does
    // so in right-to-left. Connected cards have no action button, so favorite becomes the last
    // stop and keeps the forward key. In the final row, action is not a stop at all, so its key is
    // passed on.
    const std::vector<Case> cases = {
        {Stop::row, Qt::Key_Right, ltr, false, {true, Stop::favorite}},
        {Stop::favorite, Qt::Key_Right, ltr, false, {true, Stop::action}},
        {Stop::action, Qt::Key_Right, ltr, false, {true, std::nullopt}},
        {Stop::favorite, Qt::Key_Right, ltr, true, {true, std::nullopt}},
        {Stop::action, Qt::Key_Left, ltr, false, {true, Stop::favorite}},
        {Stop::favorite, Qt::Key_Left, ltr, false, {true, Stop::row}},
        {Stop::row, Qt::Key_Left, ltr, false, {false, std::nullopt}},
        {Stop::row, Qt::Key_Left, rtl, false, {true, Stop::favorite}},
        {Stop::favorite, Qt::Key_Left, rtl, false, {true, Stop::action}},
        {Stop::action, Qt::Key_Left, rtl, false, {true, std::nullopt}},
        {Stop::favorite, Qt::Key_Right, rtl, false, {true, Stop::row}},
        {Stop::row, Qt::Key_Right, rtl, false, {false, std::nullopt}},
        {Stop::favorite, Qt::Key_Left, rtl, true, {true, std::nullopt}},
        {Stop::row, Qt::Key_Down, ltr, false, {false, std::nullopt}},
        {Stop::favorite, Qt::Key_Return, ltr, false, {false, std::nullopt}},
        {Stop::action, Qt::Key_Left, ltr, true, {false, std::nullopt}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << int(c.from) << " key " << c.key << " rtl " << (c.direction == rtl)
                                        << " connected " << c.connected);
        EXPECT_EQ(serverCardArrowKey(c.from, c.key, c.direction, c.connected), c.outcome);
    }
}

// --- Country flags ------------------------------------------------------------------------------

const BuildValues kSite{.environmentName = {},
                        .backendBaseUrl = {},
                        .siteDomain = "velmorvpn.example",
                        .betaHost = "beta.velmorvpn.example"};

// Codes are matched without regard to case and as a whole, so "gbr" does not match through its
// first two letters. Britain has two spellings: "gb" is stored as "uk", while the picture's file
// name uses "gb", so the path has to map it back.
TEST(CountryFlags, BuiltInCodesAndTheirPictures) {
    EXPECT_EQ(builtInFlagCodes().size(), 36);
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {"de", "de"},         {"DE", "de"},       {"gb", "uk"},          {"GB", "uk"},         {"uk", "uk"},
        {"xx", std::nullopt}, {"", std::nullopt}, {"gbr", std::nullopt}, {"eu", std::nullopt},
    };
    for (const auto &[code, builtIn] : cases) {
        EXPECT_EQ(builtInFlagCode(code), builtIn) << code.toStdString();
    }
    EXPECT_EQ(flagAssetPath(QStringLiteral("GB")), QStringLiteral("/usr/share/iso-flags-svg/country-4x3/gb.svg"));
    EXPECT_EQ(flagAssetPath(QStringLiteral("uk"), QStringLiteral("/flags")), QStringLiteral("/flags/gb.svg"));
    EXPECT_EQ(flagAssetPath(QStringLiteral("nz"), QStringLiteral("/flags")), QStringLiteral("/flags/nz.svg"));
    EXPECT_EQ(flagAssetPath(QStringLiteral("xx")), std::nullopt);
    // Every built-in code has its picture in the system's set.
    for (const QString &code : builtInFlagCodes()) {
        // Looks in the real default directory, so the flag set must be installed on the machine
        // that runs the test.
        EXPECT_TRUE(QFile::exists(*flagAssetPath(code))) << code.toStdString();
    }
}

TEST(CountryFlags, OnlyHttpsIconsOnTheSitesDomainWithAnImagePathPass) {
    struct Case {
        std::optional<QString> text;
        const char *uri; // nullptr: refused
    };
    const std::vector<Case> cases = {
        {std::nullopt, nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {" http://velmorvpn.example/flags/de.PNG ", "https://velmorvpn.example/flags/de.PNG"},
        {"https://cdn.velmorvpn.example/x.webp?size=2", "https://cdn.velmorvpn.example/x.webp?size=2"},
        {"https://CDN.velmorvpn.example:8443/x.jpeg", "https://cdn.velmorvpn.example:8443/x.jpeg"},
        {"https://user@velmorvpn.example/x.jpg", "https://user@velmorvpn.example/x.jpg"},
        {"HTTPS://velmorvpn.example/x.png", "https://velmorvpn.example/x.png"},
        {"HTTP://velmorvpn.example/x.png", nullptr},
        {"https://evil.example/x.png", nullptr},
        {"https://velmorvpn.example.evil.example/x.png", nullptr},
        {"https://notvelmorvpn.example/x.png", nullptr},
        {"https://velmorvpn.example/x.svg", nullptr},
        {"https://velmorvpn.example/x.gif", nullptr},
        {"https://velmorvpn.example/x.png/", nullptr},
        {"https://velmorvpn.example/x?format=.png", nullptr},
        {"ftp://velmorvpn.example/x.png", nullptr},
        {"//velmorvpn.example/x.png", nullptr},
        {"velmorvpn.example/x.png", nullptr},
        {"https://[::1/x.png", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.value_or(QStringLiteral("(none)")).toStdString());
        const auto uri = sanitizeIconUri(c.text, kSite);
        ASSERT_EQ(uri.has_value(), c.uri != nullptr);
        if (uri) {
            // Compared as QUrl, which writes the scheme and host in lower case; that is why the
            // row with "CDN" expects "cdn".
            EXPECT_EQ(*uri, QUrl(QString::fromLatin1(c.uri)));
        }
    }
}

// The sources are tried in order: an accepted icon, then the country code, then the table of
// legacy ids. The table is reached only when the code is missing. An empty or unknown code is
// still a code and gives the empty source, even for "de-frankfurt", which the table knows.
TEST(CountryFlags, SourceOfAFlag) {
    using Kind = FlagSource::Kind;
    const auto builtIn = [](const char *code) { return FlagSource{Kind::builtIn, {}, QString::fromLatin1(code)}; };
    struct Case {
        const char *name;
        QString id;
        std::optional<QString> icon;
        std::optional<QString> code;
        FlagSource source;
    };
    const std::vector<Case> cases = {
        {"an allowed icon wins",
         "de-frankfurt",
         "http://velmorvpn.example/de.png",
         "de",
         {Kind::remoteIcon, QUrl("https://velmorvpn.example/de.png"), {}}},
        {"a refused icon falls back to the code", "x", "https://evil.example/de.png", "de", builtIn("de")},
        {"gb is the picture uk", "x", std::nullopt, "GB", builtIn("uk")},
        {"a code without a picture", "de-frankfurt", std::nullopt, "xx", {}},
        {"an empty code is a code", "de-frankfurt", std::nullopt, "", {}},
        {"no code: the legacy table", "de-frankfurt", std::nullopt, std::nullopt, builtIn("de")},
        {"no code: a legacy id of the uk", "wguk02", std::nullopt, std::nullopt, builtIn("uk")},
        {"no code: an old numbered id", "wgfl01", std::nullopt, std::nullopt, builtIn("fi")},
        {"no code and an unknown id", "nowhere", std::nullopt, std::nullopt, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(countryFlagSource(c.id, c.icon, c.code, kSite), c.source);
    }
}

// The count goes up when a picture is really drawn, so it shows whether a request was answered
// from an earlier drawing. The steps depend on their order, since the count carries over from one
// to the next.
TEST(CountryFlags, PicturesAreDrawnOnceFillingTheirBox) {
    FlagImages flags;
    const QImage german = flags.image(QStringLiteral("de"), QSize(30, 30));
    ASSERT_FALSE(german.isNull());
    EXPECT_EQ(german.size(), QSize(30, 30));
    // Black, red and gold stripes from the top; the wider picture is cropped at its sides.
    EXPECT_LT(QColor(german.pixel(15, 2)).lightness(), 40);
    // The three stripes take about ten rows each in a box 30 high, so row 2 lies well inside the
    // black one and row 27 well inside the gold one, away from blended edges.
    EXPECT_GT(QColor(german.pixel(15, 27)).red(), 200);
    EXPECT_GT(QColor(german.pixel(15, 27)).green(), 150);
    EXPECT_EQ(qAlpha(german.pixel(0, 15)), 255) << "the box is filled to its edges";
    EXPECT_EQ(flags.renderedCount(), 1);

    // Upper case finds the picture already drawn for "de", so the count stays at 1. A new size
    // needs a drawing of its own and takes it to 2.
    EXPECT_EQ(flags.image(QStringLiteral("DE"), QSize(30, 30)), german);
    EXPECT_EQ(flags.renderedCount(), 1) << "drawn once per size";
    EXPECT_EQ(flags.image(QStringLiteral("de"), QSize(60, 60)).size(), QSize(60, 60));
    EXPECT_EQ(flags.renderedCount(), 2);
    EXPECT_EQ(flags.image(QStringLiteral("gb"), QSize(24, 24)), flags.image(QStringLiteral("uk"), QSize(24, 24)));
    EXPECT_TRUE(flags.image(QStringLiteral("xx"), QSize(24, 24)).isNull());
    // A box without width has nothing to draw and gives a null image.
    EXPECT_TRUE(flags.image(QStringLiteral("de"), QSize(0, 24)).isNull());

    // A set without the picture, or with one that does not read: the fallback, never a crash.
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    QFile broken(empty.filePath(QStringLiteral("fr.svg")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // An unfinished tag, so the file exists but cannot be parsed. It is closed before use so that
    // the bytes are on disk when the picture is read.
    broken.write("<svg");
    broken.close();
    FlagImages missing(empty.path());
    EXPECT_TRUE(missing.image(QStringLiteral("de"), QSize(24, 24)).isNull());
    EXPECT_TRUE(missing.image(QStringLiteral("fr"), QSize(24, 24)).isNull());
    // Failed attempts do not count as drawn: "de" has no file in this directory and "fr" has one
    // that does not parse.
    EXPECT_EQ(missing.renderedCount(), 0);
}

} // namespace
} // namespace velmor
