// Rules over every group of the app's catalogue, read from its JSON files at run time, and the
// checks themselves over small faulty groups.

#include "catalogue_files.h"

#include "testing/qt_printers.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmor::testing {
namespace {

// The keys whose Arabic text isolates its argument; every other text inserts arguments bare.
const QSet<QString> kIsolatedKeys = {
    "vpnInitFailed",           "settingsLanguageRowDevice", "languagePanelDeviceOnDevice",
    "languagePanelDeviceOnTv", "languagePanelNoMatches",    "homeLoadingStalledServerError",
    "splitTunnelNoMatches",    "splitTunnelResultsFor",     "errorOccurredMessage",
};

// Reads the catalogue anew for each test. Every direct subfolder becomes a group, so a new one
// falls under the rules without being named here. The expectations are not fatal: after a loading
// problem the groups that were built are still returned and checked.
std::vector<CatalogueGroup> appGroups() {
    QStringList problems;
    auto groups = readCatalogueGroups(QStringLiteral(L10N_CATALOGUES), &problems);
    EXPECT_EQ(problems, QStringList());
    QStringList names;
    for (const auto &group : groups) {
        names << group.name;
    }
    // A wrong folder would pass every rule below with nothing to check.
    for (const char *name : {"(root)", "common", "settings", "split_tunnel", "main_window", "servers_onboarding"}) {
        EXPECT_TRUE(names.contains(QLatin1String(name))) << name;
    }
    return groups;
}

TEST(CatalogueRules, TranslationsDifferFromEnglishOutsideTheListedExceptions) {
    for (const auto &group : appGroups()) {
        SCOPED_TRACE(group.name.toStdString());
        EXPECT_EQ(textsSameAsEnglish(group), QStringList());
    }
}

TEST(CatalogueRules, MarkupMatchesTheEnglishTextInEveryLocale) {
    // Counts the groups that define a key known to carry markup. Without it the test could pass
    // over a catalogue in which no text has tags.
    int marked = 0;
    for (const auto &group : appGroups()) {
        SCOPED_TRACE(group.name.toStdString());
        EXPECT_EQ(markupMismatches(group), QStringList());
        // The bool adds 1 or 0, so the sum is 1 only when exactly one group defines the key.
        marked += group.english.contains(QLatin1String("welcomeTermsNotice"));
    }
    EXPECT_EQ(marked, 1);
}

TEST(CatalogueRules, ArabicIsolatesExactlyTheListedKeys) {
    // All groups go in together, because a listed key need exist in only one of them. Checked
    // group by group, it would be reported as missing from the others.
    EXPECT_EQ(isolateMismatches(appGroups(), kIsolatedKeys), QStringList());
}

// --- The checks over small faulty groups --------------------------------------------------------

using Files = std::map<QString, QByteArray>;

// One row of a table test: files maps a stem to its JSON, and sameAsEnglish is the content of the
// exceptions list, which the markup and isolate checks do not read.
struct CheckCase {
    const char *name;
    Files files;
    QString sameAsEnglish;
    QStringList faults; // each fault must contain the text at the same place
};

// The group is named "g", which is why expected faults begin with "g/de" or "g/ar". The faults
// under test lie in the texts, so the JSON itself must parse.
CatalogueGroup fixture(const CheckCase &c) {
    QStringList problems;
    auto group = groupFromJson(QStringLiteral("g"), c.files, c.sameAsEnglish, &problems);
    EXPECT_EQ(problems, QStringList());
    return group;
}

// Matches by position, so expected texts must follow the order in which the check reports. A part
// of the line is enough, which keeps the tables short.
void expectFaults(const char *name, const QStringList &faults, const QStringList &expected) {
    SCOPED_TRACE(name);
    // Stops before the loop indexes expected past its end. ASSERT leaves only this function, so
    // the caller goes on with its next case; it also needs a function that returns void.
    ASSERT_EQ(faults.size(), expected.size()) << faults.join(u'\n').toStdString();
    for (qsizetype i = 0; i < faults.size(); ++i) {
        EXPECT_TRUE(faults[i].contains(expected[i])) << faults[i].toStdString();
    }
}

// Covers both shapes of entry: "title" is a plain text and "apps" has plural forms. The comparison
// is case-sensitive, so a German "Kill Switch" differs from "Kill switch" here.
const QByteArray kEnglish = R"({
  "title": {"text": "Kill switch"},
  "apps": {"params": {"count": "int"}, "plural": "count",
           "forms": {"one": "1 app", "other": "{count} apps"}}
})";

// In the plural case, Polish "few" has no English form of that name, so it is compared with
// "other", "{count} apps", and is flagged. In the last case each of the three lines is rejected
// for a different reason while parsing, in line order, and none is reported again as unneeded.
TEST(CatalogueChecks, SameAsEnglishFlagsUnlistedCopiesAndStaleListings) {
    const std::vector<CheckCase> cases = {
        {"translations that differ", {{"en", kEnglish}, {"de", R"({"title": "Kill Switch"})"}}, "", {}},
        {"a copied text",
         {{"en", kEnglish}, {"de", R"({"title": "Kill switch"})"}},
         "",
         {"g/de title is the English text"}},
        {"listed for that locale",
         {{"en", kEnglish}, {"de", R"({"title": "Kill switch"})"}},
         "title de  # term of art",
         {}},
        {"listed for every locale",
         {{"en", kEnglish}, {"es", R"({"title": "Kill switch"})"}, {"fr", R"({"title": "Kill switch"})"}},
         "# comment line\ntitle\n",
         {}},
        {"listed for another locale only",
         {{"en", kEnglish}, {"de", R"({"title": "Kill switch"})"}, {"fr", R"({"title": "Kill switch"})"}},
         "title fr",
         {"g/de title is the English text"}},
        {"a plural form copies the English other form",
         {{"en", kEnglish},
          {"pl",
           R"({"apps": {"forms": {"one": "1 aplikacja", "few": "{count} apps", "other": "{count} aplikacji"}}})"}},
         "",
         {"g/pl apps[few] is the English text"}},
        {"a listing no text needs",
         {{"en", kEnglish}, {"de", R"({"title": "Kill Switch"})"}},
         "title de",
         {"same_as_english.txt:1: no text"}},
        {"a listing of an unknown key and of an unknown locale",
         {{"en", kEnglish}, {"de", R"({"title": "Kill Switch"})"}},
         "nope\ntitle pt\ntitle de fr",
         {"nope is not a key", "pt is not a translated locale", "write \"key\" or \"key stem\""}},
    };
    for (const auto &c : cases) {
        expectFaults(c.name, textsSameAsEnglish(fixture(c)), c.faults);
    }
}

// The "broken" entry opens a tag and never closes it, so every case expects "g/en broken" first:
// English is checked before the translations. The German files leave keys out freely, since the
// check walks only the entries a translation has.
TEST(CatalogueChecks, MarkupMustRepeatTheEnglishTagsInOrder) {
    const QByteArray english = R"({
      "notice": {"text": "Accept the <terms>Terms</terms> and the <privacy>Notice</privacy>."},
      "plain": {"text": "No links"},
      "broken": {"text": "An <a>open tag"}
    })";
    // Every case shares the English texts and varies only the German file.
    auto files = [&](const QByteArray &german) { return Files{{"en", english}, {"de", german}}; };
    const std::vector<CheckCase> cases = {
        {"the same tags",
         files(R"({"notice": "Die <terms>AGB</terms> und die <privacy>Hinweise</privacy>."})"),
         "",
         {"g/en broken has unbalanced markup"}},
        {"a renamed tag",
         files(R"({"notice": "Die <term>AGB</term> und die <privacy>Hinweise</privacy>."})"),
         "",
         {"g/en broken", "g/de notice has the tags <term> </term> <privacy> </privacy>"}},
        {"the order swapped",
         files(R"({"notice": "Die <privacy>Hinweise</privacy> und die <terms>AGB</terms>."})"),
         "",
         {"g/en broken", "g/de notice"}},
        {"a tag lost",
         files(R"({"notice": "Die AGB und die <privacy>Hinweise</privacy>."})"),
         "",
         {"g/en broken", "g/de notice"}},
        {"markup where English has none",
         files(R"({"plain": "Keine <b>Links</b>"})"),
         "",
         {"g/en broken", "g/de plain has the tags <b> </b> where English has none"}},
    };
    for (const auto &c : cases) {
        expectFaults(c.name, markupMismatches(fixture(c)), c.faults);
    }
}

// Tries the isolate rule from both sides: a listed Arabic text must have the pair around its
// placeholder, and an unlisted key or another locale must have neither character.
TEST(CatalogueChecks, IsolatesOnlyAroundEveryArgumentOfTheListedArabicTexts) {
    const QByteArray english = R"({
      "failed": {"params": {"error": "text"}, "text": "Failed: {error}"},
      "hello": {"params": {"name": "text"}, "text": "Hello {name}"}
    })";
    // The default German text is bare and adds no fault, so a case passes its own only to test
    // another locale.
    auto files = [&](const QByteArray &arabic, const QByteArray &german = R"({"hello": "Hallo {name}"})") {
        return Files{{"en", english}, {"ar", arabic}, {"de", german}};
    };
    // With "failed" alone listed, "hello" must stay bare even in Arabic. A case whose Arabic file
    // lacks "failed" gets the fault for a key that was not found.
    const QSet<QString> listed = {"failed"};
    const std::vector<CheckCase> cases = {
        {"isolated where listed",
         files("{\"failed\": \"فشل: \u2068{error}\u2069\", \"hello\": \"مرحبًا {name}\"}"),
         "",
         {}},
        {"bare where listed", files(R"({"failed": "فشل: {error}"})"), "", {"g/ar failed must wrap"}},
        {"only one side", files("{\"failed\": \"فشل: \u2068{error}\"}"), "", {"g/ar failed must wrap"}},
        {"isolated where not listed",
         files("{\"failed\": \"فشل: \u2068{error}\u2069\", \"hello\": \"مرحبًا \u2068{name}\u2069\"}"),
         "",
         {"g/ar hello holds a directional isolate"}},
        {"another locale isolates",
         files("{\"failed\": \"فشل: \u2068{error}\u2069\"}", "{\"hello\": \"Hallo \u2068{name}\u2069\"}"),
         "",
         {"g/de hello holds a directional isolate"}},
        {"the listed key is missing", files(R"({"hello": "مرحبًا {name}"})"), "", {"no Arabic text of failed"}},
    };
    for (const auto &c : cases) {
        // The check takes a list of groups, so each fixture is passed as a list of one.
        expectFaults(c.name, isolateMismatches({fixture(c)}, listed), c.faults);
    }
}

} // namespace
} // namespace velmor::testing
