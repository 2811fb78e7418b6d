/*
 * Checks a preference store that keeps flags and texts in one INI file through QSettings. Values
 * carry a bool: or text: prefix in the file, and keys are escaped so that each stays a single
 * top-level entry. Several tests write through one store, open a second on the same path and
 * compare what it reads; others plant a file by hand or block the path. A write reports its
 * outcome as a bool, and a read that finds no value of the asked type gives nullopt.
 */
#include "config/stores/qsettings_preference_store.h"
#include "testing/qt_printers.h"
#include "testing/test_driver.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace velmor {
namespace {

using testing::runToEnd;

class QSettingsPreferenceStoreTest : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(QStringLiteral("prefs.conf")); }
    std::unique_ptr<QSettingsPreferenceStore> open() const {
        return std::make_unique<QSettingsPreferenceStore>(path());
    }
    QString fileText() const {
        QFile file(path());
        // EXPECT and not ASSERT, since the ASSERT macros need a function that returns void.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromUtf8(file.readAll());
    }

    QTemporaryDir dir;
};

// INI has no types: a flag and a text that spell the same must still come back as what they were.
TEST_F(QSettingsPreferenceStoreTest, FlagsAndTextsSurviveAReopenAndKeepTheirType) {
    // Exactly one of flag and text is set. The write loop dereferences text whenever flag is
    // empty, so a row with neither would be undefined behaviour.
    struct Case {
        QString key;
        std::optional<bool> flag;
        std::optional<QString> text;
    };
    // Several texts copy forms that have a meaning elsewhere: bool:true looks like a stored flag,
    // an unquoted comma makes QSettings split a value into a list, and @Variant( opens its
    // notation for serialized values.
    const std::vector<Case> cases{
        {QStringLiteral("flag_on"), true, std::nullopt},
        {QStringLiteral("flag_off"), false, std::nullopt},
        {QStringLiteral("text_true"), std::nullopt, QStringLiteral("true")},
        {QStringLiteral("text_false"), std::nullopt, QStringLiteral("false")},
        {QStringLiteral("text_looks_encoded"), std::nullopt, QStringLiteral("bool:true")},
        {QStringLiteral("text_empty"), std::nullopt, QString()},
        {QStringLiteral("text_list_like"), std::nullopt, QStringLiteral("a, b,c")},
        {QStringLiteral("text_variant_like"), std::nullopt, QStringLiteral("@Variant(\\0\\0\\0\\x7f)")},
        {QStringLiteral("text_json"), std::nullopt,
         QStringLiteral("{\"id\": \"x=1;#y\", \"list\": [1, 2]}\n  second line\t")},
        {QStringLiteral("text_unicode"), std::nullopt, QStringLiteral("Grüße ☃ \u4e2d")},
    };

    {
        // The inner scope destroys the writing store before the second one opens, so nothing is
        // read through the first object.
        auto store = open();
        for (const auto &c : cases) {
            const bool written =
                c.flag ? runToEnd(store->setBool(c.key, *c.flag)) : runToEnd(store->setString(c.key, *c.text));
            EXPECT_TRUE(written) << c.key.toStdString();
        }
    }
    const auto reopened = open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        EXPECT_TRUE(reopened->containsKey(c.key));
        // Both getters are asked for each key, so the one of the other type has to give nullopt
        // and not a converted value.
        EXPECT_EQ(reopened->getBool(c.key), c.flag);
        EXPECT_EQ(reopened->getString(c.key), c.text);
    }

    // A later write of the other kind replaces the value and its type.
    ASSERT_TRUE(runToEnd(reopened->setString(QStringLiteral("flag_on"), QStringLiteral("now text"))));
    ASSERT_TRUE(runToEnd(reopened->setBool(QStringLiteral("text_true"), true)));
    EXPECT_EQ(reopened->getBool(QStringLiteral("flag_on")), std::nullopt);
    EXPECT_EQ(reopened->getString(QStringLiteral("flag_on")), QStringLiteral("now text"));
    EXPECT_EQ(reopened->getBool(QStringLiteral("text_true")), true);
    EXPECT_EQ(reopened->getString(QStringLiteral("text_true")), std::nullopt);
}

TEST_F(QSettingsPreferenceStoreTest, OddKeysStayDistinctTopLevelEntries) {
    const QString account = QStringLiteral("env_production_account_") + QString(64, QLatin1Char('a')) +
                            QStringLiteral("_kill_switch_enabled");
    // Keys that QSettings would fold together or turn into groups without escaping.
    const QStringList keys{
        account,
        QStringLiteral("a/b"),
        QStringLiteral("a\\b"),
        QStringLiteral("a%2Fb"),
        QStringLiteral("a%5Cb"),
        QStringLiteral("a//b"),
        QStringLiteral("/lead"),
        QStringLiteral("lead"),
        QStringLiteral("trail/"),
        QStringLiteral("100%"),
        QStringLiteral("General"),
        QStringLiteral(" sp ace=;#[x] "),
        QStringLiteral("ü"),
    };

    {
        auto store = open();
        // Each value repeats its key, so two keys that land on one entry show up as a wrong value.
        // If only the slash were escaped, a/b and a%2Fb would both be stored as a%2Fb; the percent
        // sign has to be escaped as well.
        for (const auto &key : keys) {
            ASSERT_TRUE(runToEnd(store->setString(key, QStringLiteral("value of ") + key))) << key.toStdString();
        }
    }

    const auto reopened = open();
    for (const auto &key : keys) {
        EXPECT_EQ(reopened->getString(key), QStringLiteral("value of ") + key) << key.toStdString();
    }
    QStringList listed = reopened->keys();
    QStringList expected = keys;
    // Sorted because the order of keys() is not under test; comparing whole lists also catches
    // extra or doubled names.
    listed.sort();
    expected.sort();
    EXPECT_EQ(listed, expected);

    // Nothing escaped into a group of its own.
    const QStringList lines = fileText().split(QLatin1Char('\n'));
    // QSettings puts keys without a group under [General] and would open a section [a] for a/b, so
    // another header means that a slash got through.
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1Char('['))) {
            EXPECT_EQ(line, QStringLiteral("[General]"));
        }
    }
}

TEST_F(QSettingsPreferenceStoreTest, RemoveDropsOnlyThatKeyAndAbsentKeysReadAsNone) {
    auto store = open();
    ASSERT_TRUE(runToEnd(store->setBool(QStringLiteral("keep"), true)));
    ASSERT_TRUE(runToEnd(store->setString(QStringLiteral("drop"), QStringLiteral("x"))));

    EXPECT_TRUE(runToEnd(store->remove(QStringLiteral("drop"))));
    // Removing a key that is not there counts as success.
    EXPECT_TRUE(runToEnd(store->remove(QStringLiteral("never_written"))));

    // The first store is still alive, so the removal has to show without waiting for its
    // destructor.
    const auto reopened = open();
    EXPECT_FALSE(reopened->containsKey(QStringLiteral("drop")));
    EXPECT_EQ(reopened->getString(QStringLiteral("drop")), std::nullopt);
    EXPECT_EQ(reopened->getBool(QStringLiteral("never_written")), std::nullopt);
    EXPECT_EQ(reopened->keys(), QStringList{QStringLiteral("keep")});
    EXPECT_EQ(reopened->getBool(QStringLiteral("keep")), true);
}

// A file left by an earlier run or edited by hand: only entries in this store's own form count.
TEST_F(QSettingsPreferenceStoreTest, ReadsAnExistingFileAndIgnoresForeignEntries) {
    {
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The key a%252Fb is encoded twice: QSettings turns %25 into a percent sign, giving a%2Fb,
        // and the store then decodes that to a/b. The unquoted comma in listed makes QSettings
        // return a list, which does not count as text although the prefix fits.
        file.write("[General]\n"
                   "has_run_before=bool:true\n"
                   "device_uuid=text:1234\n"
                   "a%252Fb=text:slash\n"
                   "plain=hello\n"
                   "odd_flag=bool:yes\n"
                   "listed=text:a, b\n"
                   "[other]\n"
                   "nested=text:hidden\n");
    }
    const auto store = open();
    EXPECT_EQ(store->getBool(QStringLiteral("has_run_before")), true);
    EXPECT_EQ(store->getString(QStringLiteral("device_uuid")), QStringLiteral("1234"));
    EXPECT_EQ(store->getString(QStringLiteral("a/b")), QStringLiteral("slash"));
    EXPECT_EQ(store->getString(QStringLiteral("plain")), std::nullopt);
    EXPECT_EQ(store->getBool(QStringLiteral("plain")), std::nullopt);
    EXPECT_EQ(store->getBool(QStringLiteral("odd_flag")), std::nullopt);
    EXPECT_EQ(store->getString(QStringLiteral("listed")), std::nullopt);
    EXPECT_EQ(store->getString(QStringLiteral("other/nested")), std::nullopt);

    QStringList listed = store->keys();
    listed.sort();
    // Top-level entries are named even when neither getter can read them, as with plain, odd_flag
    // and listed; nested is left out because it sits in a group.
    EXPECT_EQ(listed,
              (QStringList{QStringLiteral("a/b"), QStringLiteral("device_uuid"), QStringLiteral("has_run_before"),
                           QStringLiteral("listed"), QStringLiteral("odd_flag"), QStringLiteral("plain")}));
}

TEST_F(QSettingsPreferenceStoreTest, WriteThatCannotReachTheFileReportsFalseAndLeavesNoValue) {
    // A regular file where the store's directory should be: the file can never be written.
    const QString blocker = dir.filePath(QStringLiteral("blocked"));
    {
        QFile file(blocker);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QSettingsPreferenceStore store(blocker + QStringLiteral("/prefs.conf"));

    EXPECT_FALSE(runToEnd(store.setBool(QStringLiteral("kill_switch_enabled"), true)));
    EXPECT_FALSE(runToEnd(store.setString(QStringLiteral("device_uuid"), QStringLiteral("x"))));
    // Also refused: an empty key has no entry in the file.
    EXPECT_FALSE(runToEnd(open()->setString(QString(), QStringLiteral("x"))));

    // QSettings keeps changes in memory when it cannot write the file, so a refused write has to
    // be taken back there too. Otherwise this store would report a value that is lost on restart,
    // and a later successful write would carry it to disk.
    EXPECT_FALSE(store.containsKey(QStringLiteral("kill_switch_enabled")));
    EXPECT_EQ(store.getBool(QStringLiteral("kill_switch_enabled")), std::nullopt);
    EXPECT_EQ(store.getString(QStringLiteral("device_uuid")), std::nullopt);
    EXPECT_TRUE(store.keys().isEmpty());

    // Once the directory can be made, writes succeed again and the refused ones never land.
    ASSERT_TRUE(QFile::remove(blocker));
    ASSERT_TRUE(QDir().mkpath(blocker));
    EXPECT_TRUE(runToEnd(store.setString(QStringLiteral("device_uuid"), QStringLiteral("y"))));
    const QSettingsPreferenceStore reopened(blocker + QStringLiteral("/prefs.conf"));
    EXPECT_EQ(reopened.keys(), QStringList{QStringLiteral("device_uuid")});
    EXPECT_EQ(reopened.getString(QStringLiteral("device_uuid")), QStringLiteral("y"));
}

TEST_F(QSettingsPreferenceStoreTest, DefaultFileLivesUnderTheXdgConfigDirectory) {
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    // The path is settled during construction: fileName() below still names the temporary
    // directory after the variable is restored. Restoring before the check keeps the change away
    // from later tests in this process.
    const QSettingsPreferenceStore store;
    // qgetenv gives a null array for an unset variable, which has to be unset again; setting it to
    // empty would be a different state.
    if (previous.isNull()) {
        qunsetenv("XDG_CONFIG_HOME");
    } else {
        qputenv("XDG_CONFIG_HOME", previous);
    }
    EXPECT_EQ(store.fileName(), dir.filePath(QStringLiteral("VelmorVPN/velmorvpn.ini")));
}

} // namespace
} // namespace velmor
