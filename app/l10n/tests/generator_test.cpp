// The generator stops the build on faulty catalogues: runs it on small catalogues written here.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace {

// A small, sound set of the nine files; each case replaces or removes some of them.
std::map<QString, QString> soundCatalogues() {
    // A translation gives only texts, forms and cases; parameters and their types are declared in
    // en.json alone. One German set can stand in for seven locales because the generator compares
    // keys and placeholders, not the language of the words.
    const QString translated = QStringLiteral(
        R"({"greeting": "Hallo", "failedWith": "Fehler: {error}",
            "deviceCount": {"forms": {"one": "1 Gerät", "other": "{count} Geräte"}},
            "deviceTitle": {"cases": {"phone": "Telefon", "other": "Computer"}}})");
    // The one form may leave out {count} as long as another form of the message uses it.
    // Traditional lists a single key, and the rest comes from zh.
    std::map<QString, QString> files = {
        {"en", QStringLiteral(
                   R"({"greeting": {"text": "Hello"},
                       "failedWith": {"params": {"error": "text"}, "text": "Failed: {error}"},
                       "deviceCount": {"params": {"count": "int"}, "plural": "count",
                                       "forms": {"one": "1 device", "other": "{count} devices"}},
                       "deviceTitle": {"params": {"kind": "text"}, "select": "kind",
                                       "cases": {"phone": "Phone", "other": "Computer"}}})")},
        {"zh_Hant", QStringLiteral(R"({"greeting": "Hallo"})")},
    };
    // Together with en and zh_Hant above, these seven make up the nine catalogues.
    for (const char *stem : {"ar", "de", "es", "fr", "ja", "pl", "zh"}) {
        files[QString::fromLatin1(stem)] = translated;
    }
    return files;
}

// What one run left behind. The defaults describe a run that gave no usable result, and -1 matches
// neither the 0 nor the 1 that the tests look for.
struct Outcome {
    int exitCode = -1;
    QString errors;
    // Judged by whether app_localizations.h exists in the output folder.
    bool generated = false;
};

// Writes the sound set with the given changes into a fresh folder and runs the generator on it. A
// text replaces a file or adds one, and an empty optional leaves the file out. Nothing carries
// over from one call to the next.
Outcome generate(const std::map<QString, std::optional<QString>> &changes) {
    // The folder and its content are deleted when this goes out of scope, so the result must be
    // gathered before returning.
    QTemporaryDir dir;
    auto files = soundCatalogues();
    // Copied into optional values because a plain QString could not tell a file to leave out from
    // an empty one.
    std::map<QString, std::optional<QString>> contents(files.begin(), files.end());
    for (const auto &[stem, text] : changes) {
        // Overwrites a stem of the sound set or inserts a new one, such as "servers/en" for a
        // group folder.
        contents[stem] = text;
    }
    for (const auto &[stem, text] : contents) {
        if (!text) {
            continue;
        }
        const QString path = dir.filePath(stem + QStringLiteral(".json"));
        // A stem may contain a folder, as "servers/en" does, and opening a file does not create
        // the folders above it.
        QDir().mkpath(QFileInfo(path).path());
        // Closed at the end of each pass through the loop, so its content is flushed to disk
        // before the generator starts.
        QFile file(path);
        // ASSERT_TRUE cannot be used here: it returns without a value, and this function returns
        // an Outcome.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text->toUtf8());
    }
    QProcess generator;
    // Passed on without being created first, so a header found there later can only come from this
    // run.
    const QString output = dir.filePath(QStringLiteral("out"));
    // The path of the generator is a macro that has to be set by the build as a string literal.
    // The arguments are the folder to read and the folder to write, in that order.
    generator.start(QStringLiteral(L10N_GENERATOR_PATH), {dir.path(), output});
    // Waits up to 30 seconds. The wait also fails if the program could not be started, and after a
    // crash the exit code means nothing, so these cases share the default outcome. A process still
    // running is killed when the QProcess is destroyed.
    if (!generator.waitForFinished(30000) || generator.exitStatus() != QProcess::NormalExit) {
        return {};
    }
    // The values follow the order of Outcome's fields. Errors are read as UTF-8 because messages
    // can quote texts from the catalogues.
    return {generator.exitCode(), QString::fromUtf8(generator.readAllStandardError()),
            QFile::exists(QDir(output).filePath(QStringLiteral("app_localizations.h")))};
}

// The baseline for the faulty cases: with no changes the set must pass, otherwise a refusal below
// would prove nothing about the fault put in.
TEST(Generator, AcceptsSoundCataloguesWhereTraditionalListsOnlyItsOwnTexts) {
    const auto outcome = generate({});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.errors.toStdString();
    EXPECT_TRUE(outcome.generated);
}

// Each row spoils the sound set in its own way and lists what the errors must say about it.
TEST(Generator, RefusesFaultyCataloguesNamingFileAndKey) {
    struct Case {
        const char *name;
        std::map<QString, std::optional<QString>> changes;
        QStringList expected; // each must appear in the errors
    };
    // Where en.json is cut down to one text with {name}, the other files shrink with it, so that
    // they do not fail for keys en.json no longer has. In the plural row for es neither form uses
    // {count}, which is refused, while one form without it is fine. The malformed file breaks
    // after its comma: the closing brace stands on the second line, hence "ja.json:2:".
    const std::vector<Case> cases = {
        {"a locale lacks a key",
         {{"de", R"({"failedWith": "Fehler: {error}", "deviceCount": {"forms": {"other": "{count}"}},
                    "deviceTitle": {"cases": {"other": "C"}}})"}},
         {"de.json", "key \"greeting\": missing"}},
        {"a key en.json does not define",
         {{"fr", R"({"greeting": "Salut", "farewell": "Au revoir",
            "failedWith": "Échec : {error}", "deviceCount": {"forms": {"other": "{count}"}},
            "deviceTitle": {"cases": {"other": "C"}}})"}},
         {"fr.json:1:", "key \"farewell\": not defined in en.json"}},
        {"a placeholder that is no parameter",
         {{"pl", R"({"greeting": "Cześć", "failedWith": "Błąd: {reason}",
                    "deviceCount": {"forms": {"other": "{count}"}}, "deviceTitle": {"cases": {"other": "K"}}})"}},
         {"pl.json", "key \"failedWith\"", "placeholder {reason} is not a parameter"}},
        {"a text of en.json with a placeholder",
         {{"en", R"({"greeting": {"text": "Hello {name}"}})"},
          {"zh_Hant", "{}"},
          {"ar", "{\"greeting\": \"x\"}"},
          {"de", "{\"greeting\": \"x\"}"},
          {"es", "{\"greeting\": \"x\"}"},
          {"fr", "{\"greeting\": \"x\"}"},
          {"ja", "{\"greeting\": \"x\"}"},
          {"pl", "{\"greeting\": \"x\"}"},
          {"zh", "{\"greeting\": \"x\"}"}},
         {"en.json", "key \"greeting\"", "placeholder {name} is not a parameter"}},
        {"a placeholder left out",
         {{"ja", R"({"greeting": "やあ", "failedWith": "失敗しました",
                    "deviceCount": {"forms": {"other": "{count}"}}, "deviceTitle": {"cases": {"other": "C"}}})"}},
         {"ja.json", "key \"failedWith\"", "uses the placeholders none, but en.json's texts use {error}"}},
        {"no plural form uses the count",
         {{"es", R"({"greeting": "Hola", "failedWith": "Error: {error}",
                    "deviceCount": {"forms": {"one": "un dispositivo", "other": "dispositivos"}},
                    "deviceTitle": {"cases": {"other": "C"}}})"}},
         {"es.json", "key \"deviceCount\"", "uses the placeholders none"}},
        {"a plural without other",
         {{"ar", R"({"greeting": "x", "failedWith": "{error}", "deviceCount": {"forms": {"one": "{count}"}},
                    "deviceTitle": {"cases": {"other": "C"}}})"}},
         {"ar.json", "key \"deviceCount\"", "no \"other\" form"}},
        {"a select without other",
         {{"en", R"({"greeting": {"text": "Hello"},
                    "failedWith": {"params": {"error": "text"}, "text": "Failed: {error}"},
                    "deviceCount": {"params": {"count": "int"}, "plural": "count", "forms": {"other": "{count}"}},
                    "deviceTitle": {"params": {"kind": "text"}, "select": "kind", "cases": {"phone": "P"}}})"}},
         {"en.json", "key \"deviceTitle\"", "no \"other\" case"}},
        {"an unknown plural form",
         {{"zh", R"({"greeting": "x", "failedWith": "{error}",
                    "deviceCount": {"forms": {"several": "{count}", "other": "{count}"}},
                    "deviceTitle": {"cases": {"other": "C"}}})"}},
         {"zh.json", "unknown plural form \"several\""}},
        {"a select case en.json does not have",
         {{"zh_Hant", R"({"deviceTitle": {"cases": {"tablte": "T", "other": "C"}}})"}},
         {"zh_Hant.json", "case \"tablte\" is not a case of en.json"}},
        {"malformed JSON", {{"ja", "{\"greeting\": \"x\",\n}"}}, {"ja.json:2:", "malformed JSON"}},
        {"a key given twice",
         {{"de", R"({"greeting": "Hallo", "greeting": "Servus"})"}},
         {"de.json:1:", "duplicate member \"greeting\""}},
        {"an unclosed placeholder",
         {{"fr", R"({"greeting": "x", "failedWith": "Échec : {error", "deviceCount": {"forms": {"other": "{count}"}},
                    "deviceTitle": {"cases": {"other": "C"}}})"}},
         {"fr.json", "key \"failedWith\"", "unclosed"}},
        {"a missing catalogue", {{"es", std::nullopt}}, {"es.json", "cannot read the catalogue"}},
        {"a key that is not a C++ name",
         {{"en", R"({"delete": {"text": "Delete"}})"}},
         {"en.json", "key \"delete\"", "reserved"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = generate(c.changes);
        // Exactly 1, so a crash or a timeout, which gives -1, does not pass for a refusal.
        EXPECT_EQ(outcome.exitCode, 1);
        // A refused set must leave no header behind that a build could go on to compile.
        EXPECT_FALSE(outcome.generated);
        // The pieces are looked for one by one anywhere in the output, so their order and any
        // further errors do not matter. On a failure the whole output is printed.
        for (const auto &part : c.expected) {
            EXPECT_TRUE(outcome.errors.contains(part)) << "no \"" << part.toStdString() << "\" in:\n"
                                                       << outcome.errors.toStdString();
        }
    }
}

} // namespace

// A group folder beside the main files adds its keys; a key lives in one group only, and each
// group is complete in all nine locales.
TEST(Generator, MergesGroupFoldersAndRefusesAKeyDefinedTwice) {
    // Keys are paths below the catalogue folder without ".json". As they do not occur in the sound
    // set, generate adds these files beside the main ones.
    std::map<QString, std::optional<QString>> group;
    group[QStringLiteral("servers/en")] = QStringLiteral(R"({"serversTitle": {"text": "Servers"}})");
    for (const char *stem : {"ar", "de", "es", "fr", "ja", "pl", "zh"}) {
        group[QStringLiteral("servers/") + QString::fromLatin1(stem)] = QStringLiteral(R"({"serversTitle": "Server"})");
    }
    // The file is present but empty, since Traditional may leave each key to zh.
    group[QStringLiteral("servers/zh_Hant")] = QStringLiteral("{}");
    const auto merged = generate(group);
    EXPECT_EQ(merged.exitCode, 0) << merged.errors.toStdString();
    EXPECT_TRUE(merged.generated);

    // A copy, so that group stays sound for the third part of the test.
    auto twice = group;
    twice[QStringLiteral("servers/en")] =
        QStringLiteral(R"({"serversTitle": {"text": "Servers"}, "greeting": {"text": "Hi"}})");
    // The translations receive the key as well, so the group agrees with itself and the clash with
    // the main files is the fault that remains.
    for (const char *stem : {"ar", "de", "es", "fr", "ja", "pl", "zh"}) {
        twice[QStringLiteral("servers/") + QString::fromLatin1(stem)] =
            QStringLiteral(R"({"serversTitle": "Server", "greeting": "Hallo"})");
    }
    const auto duplicate = generate(twice);
    // Any code but 0 is accepted, including the -1 of a run that did not finish, so the message
    // checked below is what shows the refusal had the right reason.
    EXPECT_NE(duplicate.exitCode, 0);
    EXPECT_FALSE(duplicate.generated);
    // The error names the group's file, not the main en.json that already holds greeting.
    EXPECT_TRUE(
        duplicate.errors.contains(QStringLiteral("servers/en.json: error: key \"greeting\": already defined in")))
        << duplicate.errors.toStdString();

    // One catalogue is taken out of an otherwise sound group. The main pl.json is still there but
    // does not stand in for it.
    auto incomplete = group;
    incomplete[QStringLiteral("servers/pl")] = std::nullopt;
    const auto missing = generate(incomplete);
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_TRUE(missing.errors.contains(QStringLiteral("servers/pl.json: error: cannot read the catalogue")))
        << missing.errors.toStdString();
}
