/*
 * Pins down which parts of a text the sanitizer masks and which it leaves alone. Tables of input
 * and exact output go through sanitize(), with look-alikes that must stay beside the text that
 * must go, so a pattern fails when it grows too wide as well as too narrow. isSensitiveKey() is
 * tested apart, since it judges a field name alone. The last test installs Qt message handlers,
 * which are process-wide, and checks that text is cleaned before an earlier handler gets it.
 */
#include "runtime/sanitize.h"
#include "testing/qt_printers.h"

#include <QDebug>
#include <QStringList>

#include <gtest/gtest.h>

using velmor::runtime::log::installConsoleSanitizer;
using velmor::runtime::log::isSensitiveKey;
using velmor::runtime::log::sanitize;

namespace {

struct Case {
    const char *why;
    QString in;
    QString out;
};

void expectCases(const std::vector<Case> &cases) {
    for (const Case &c : cases)
        EXPECT_EQ(sanitize(c.in), c.out) << c.why;
}

// A 44-character base64 text of a 32-byte key; its 43rd character is 'k'.
const QString kKey = QStringLiteral("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");

// Index 42 is the 43rd character. The write detaches the copy, so kKey keeps its value.
QString keyWith43rd(QChar c) {
    QString key = kKey;
    key[42] = c;
    return key;
}

// The mask replaces the value and leaves the key, the separator and the quotes. An unquoted value
// ends at white space: in "PRESHARED_KEY:abc def" the word def stays. For Bearer and Basic the
// scheme word stays and the credential after it goes.
TEST(Sanitize, KeyMaterialAndBearerHeaders) {
    expectCases({
        {"wg-quick line", QStringLiteral("PrivateKey = ") + kKey, QStringLiteral("PrivateKey = ***")},
        {"quoted JSON value, the closing quote ends it", QStringLiteral(R"({"publicKey": "abc+/=", "x": 1})"),
         QStringLiteral(R"({"publicKey": "***", "x": 1})")},
        {"any letter case", QStringLiteral("PRESHARED_KEY:abc def"), QStringLiteral("PRESHARED_KEY:*** def")},
        {"bearer header keeps its prefix", QStringLiteral("Authorization: Bearer eyJhbGc.i-O_i~+/= tail"),
         QStringLiteral("Authorization: Bearer *** tail")},
        {"bearer header in lower case without space after the colon", QStringLiteral("authorization:bearer abc123"),
         QStringLiteral("authorization:bearer ***")},
        {"basic credentials of a proxy's header", QStringLiteral("Proxy-Authorization: Basic dXNlcjpwYXNz tail"),
         QStringLiteral("Proxy-Authorization: Basic *** tail")},
    });
}

// A keyword needs a separator (=, a colon or white space alone) and then a value, which ends at
// white space, a quote, a comma or a closing brace. So "api_key=k1,other=2" loses k1 and keeps
// other=2, "password:" has no value to mask, and "passwords" stays because an s follows the
// keyword.
TEST(Sanitize, CredentialAssignments) {
    // In the row with "bypass" the keyword is the end of a longer word, and 5000 blanks and a
    // comma follow it. There is no value, so the blanks must come back in full, and the token
    // after them is masked all the same.
    expectCases({
        {"=", QStringLiteral("password=hunter2"), QStringLiteral("password=***")},
        {"colon, upper case", QStringLiteral("PASSWORD: hunter2"), QStringLiteral("PASSWORD: ***")},
        {"white space alone separates", QStringLiteral("Token abc123 next"), QStringLiteral("Token *** next")},
        {"tab", QStringLiteral("pwd\tx1"), QStringLiteral("pwd\t***")},
        {"no-break space is white space", QStringLiteral("secret\u00A0s3cr3t"), QStringLiteral("secret\u00A0***")},
        {"double-quoted key and value", QStringLiteral(R"({"token":"abc","x":1})"),
         QStringLiteral(R"({"token":"***","x":1})")},
        {"single-quoted, mixed case", QStringLiteral("'SeCrEt': 'v'"), QStringLiteral("'SeCrEt': '***'")},
        {"comma ends the value", QStringLiteral("api_key=k1,other=2"), QStringLiteral("api_key=***,other=2")},
        {"closing brace ends the value", QStringLiteral("{device_code:XYZ}"), QStringLiteral("{device_code:***}")},
        {"every assignment in the text", QStringLiteral("user_code = AB-CD auth=x apikey: y"),
         QStringLiteral("user_code = *** auth=*** apikey: ***")},
        {"runs before the e-mail rule", QStringLiteral("pass=jane@example.com"), QStringLiteral("pass=***")},
        {"a word not followed by a separator", QStringLiteral("passwords and tokens expire"),
         QStringLiteral("passwords and tokens expire")},
        {"no value", QStringLiteral("password:"), QStringLiteral("password:")},
        // A long blank run after a keyword must not exhaust the matcher and stop the masking.
        {"long blank run before another assignment",
         QStringLiteral("bypass") + QString(5000, QLatin1Char(' ')) + QStringLiteral(", token=abc123"),
         QStringLiteral("bypass") + QString(5000, QLatin1Char(' ')) + QStringLiteral(", token=***")},
        {"long blank run as the separator",
         QStringLiteral("private_key") + QString(5000, QLatin1Char(' ')) + QStringLiteral("k3y"),
         QStringLiteral("private_key") + QString(5000, QLatin1Char(' ')) + QStringLiteral("***")},
    });
}

// The device flow's codes (also as hyphenated headers and parameters, and a query's bare code),
// WireGuard's hex keys and session cookies; the rows after them show the look-alikes that stay.
TEST(Sanitize, DeviceCodesHexKeysAndCookies) {
    // 64 hex digits write out 32 bytes. The last rows drop or add one digit, since a run of 63 or
    // 65 must stay.
    const QString hexKey = QStringLiteral("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // How far a mask reaches depends on the key. A cookie header loses the rest of its line,
    // quotes and semicolons included, while a quoted cookie field stops at its closing quote. The
    // bare word code counts as a key after ? or &, so "exit code=1" stays, and its value ends at &
    // or #. A blank after cookie is no separator, so "cookie jar" survives.
    expectCases({
        {"camelCase codes in JSON",
         QStringLiteral(
             R"({"deviceCode":"GmRhmhcxhwAzkoEqiMEg_DnyEysNkuNhszIySk9eS","userCode":"WDJB-MJHT","interval":5})"),
         QStringLiteral(R"({"deviceCode":"***","userCode":"***","interval":5})")},
        {"camelCase codes as key=value", QStringLiteral("poll deviceCode=Ag_EE-xyz userCode=WDJB-MJHT"),
         QStringLiteral("poll deviceCode=*** userCode=***")},
        {"any letter case, colon", QStringLiteral("UserCode: WDJB-MJHT shown"), QStringLiteral("UserCode: *** shown")},
        {"bare 64-hex key", QStringLiteral("peer ") + hexKey + QStringLiteral(" added"),
         QStringLiteral("peer ***KEY*** added")},
        {"bare 64-hex key in upper case", hexKey.toUpper(), QStringLiteral("***KEY***")},
        {"Cookie header, every pair", QStringLiteral("Cookie: sid=abc123; theme=dark"), QStringLiteral("Cookie: ***")},
        {"Set-Cookie header up to the end of its line",
         QStringLiteral("set-cookie: sid=x\"y\"; Path=/; HttpOnly\nstatus 200"),
         QStringLiteral("set-cookie: ***\nstatus 200")},
        {"cookie as a JSON field, its whole value", QStringLiteral(R"({"cookie":"sid=abc123; theme=dark","x":1})"),
         QStringLiteral(R"({"cookie":"***","x":1})")},
        {"quoted cookie field with blanks around the colon, any letter case",
         QStringLiteral("{'Set-Cookie' : 'sid=abc123; Path=/'}"), QStringLiteral("{'Set-Cookie' : '***'}")},
        {"hyphenated device-code header", QStringLiteral("X-Device-Code: GmRhmhcx-hwAz next"),
         QStringLiteral("X-Device-Code: *** next")},
        {"hyphenated user-code parameter", QStringLiteral("poll x-user-code=WDJB-MJHT interval=5"),
         QStringLiteral("poll x-user-code=*** interval=5")},
        {"hyphenated api-key header", QStringLiteral("X-Api-Key: k3y-value"), QStringLiteral("X-Api-Key: ***")},
        {"a bare code parameter of a query", QStringLiteral("GET /callback?code=4/0AY0e-g7xyz&state=s1 HTTP/1.1"),
         QStringLiteral("GET /callback?code=***&state=s1 HTTP/1.1")},
        {"a code parameter after another one", QStringLiteral("redirect?state=s1&CODE=abc.def#top"),
         QStringLiteral("redirect?state=s1&CODE=***#top")},
        {"a longer word that starts with the key", QStringLiteral("deviceCodeExpiresIn=900"),
         QStringLiteral("deviceCodeExpiresIn=900")},
        {"a code that is no query parameter", QStringLiteral("exit code=1, error_code=42 zipcode=12345"),
         QStringLiteral("exit code=1, error_code=42 zipcode=12345")},
        {"the words in a sentence",
         QStringLiteral("the device code expired; the user code is shown, cookie jar cleared"),
         QStringLiteral("the device code expired; the user code is shown, cookie jar cleared")},
        {"a short hex-looking word", QStringLiteral("build deadbeef cafe0123 ok"),
         QStringLiteral("build deadbeef cafe0123 ok")},
        {"63 hex digits", hexKey.chopped(1), hexKey.chopped(1)},
        {"65 hex digits", hexKey + QLatin1Char('0'), hexKey + QLatin1Char('0')},
    });
}

// 32 bytes are 256 bits. The first 42 characters carry 252 of them, so the 43rd holds the last 4
// and its two low bits are zero. That leaves the characters whose base64 index is a multiple of 4:
// k is 36 and fits, B is 1 and does not.
TEST(Sanitize, Base64KeysByTheir43rdCharacter) {
    std::vector<Case> cases;
    for (const QChar c : QStringLiteral("AEIMQUYcgkosw048"))
        cases.push_back({"zero low bits", keyWith43rd(c), QStringLiteral("***KEY***")});
    // Their indexes are 1, 26, 25, 51, 53, 61, 62 and 63. None is a multiple of 4, so these texts
    // stay as they are.
    for (const QChar c : QStringLiteral("BaZz19+/"))
        cases.push_back({"not a 32-byte encoding", keyWith43rd(c), keyWith43rd(c)});
    cases.push_back({"inside a sentence", QStringLiteral("peer ") + kKey + QStringLiteral(" added"),
                     QStringLiteral("peer ***KEY*** added")});
    cases.push_back({"without the padding", kKey.chopped(1), kKey.chopped(1)});
    expectCases(cases);
}

// Runs of 13 to 19 digits between word boundaries are masked. In a run of 20 no shorter stretch
// has a boundary at both ends, so it stays whole instead of losing its first 19 digits.
TEST(Sanitize, CardLikeDigitRuns) {
    expectCases({
        {"12 digits", QStringLiteral("id 123456789012"), QStringLiteral("id 123456789012")},
        {"13 digits", QStringLiteral("id 1234567890123"), QStringLiteral("id ***CARD***")},
        {"19 digits", QStringLiteral("1234567890123456789."), QStringLiteral("***CARD***.")},
        {"20 digits", QStringLiteral("12345678901234567890"), QStringLiteral("12345678901234567890")},
        {"glued to a letter: no word boundary", QStringLiteral("x1234567890123"), QStringLiteral("x1234567890123")},
        // ECMAScript's \b is ASCII: an accented letter is not a word character.
        {"after a non-ASCII letter", QStringLiteral("café1234567890123"), QStringLiteral("café***CARD***")},
    });
}

TEST(Sanitize, EmailKeepsItsDomain) {
    expectCases({
        {"plain", QStringLiteral("mail jane.doe+vpn@example.com now"), QStringLiteral("mail ***@example.com now")},
        {"two addresses", QStringLiteral("a_b@x.io, c-d@y.org"), QStringLiteral("***@x.io, ***@y.org")},
        {"in quotes", QStringLiteral("<\"bob@corp.example\">"), QStringLiteral("<\"***@corp.example\">")},
    });
}

TEST(Sanitize, UnpairedSurrogateDoesNotDisableCleaning) {
    // 0xD800 is a high surrogate with no partner, which is not valid UTF-16. It comes out as
    // U+FFFD, and the password before it and the address after it are still masked.
    const QString text =
        QStringLiteral("password=hunter2 ") + QString(QChar(0xD800)) + QStringLiteral(" jane@example.com");
    EXPECT_EQ(sanitize(text), QStringLiteral("password=*** ") + QString(QChar::ReplacementCharacter) +
                                  QStringLiteral(" ***@example.com"));
}

// Case, hyphens, underscores and blanks do not count, so "pre-shared key" and "E-Mail" match. Some
// words match inside a longer name, as in DB_PASSWORD_2; others must be the whole name, so OTP
// matches but otp_sent does not.
TEST(SensitiveKey, NormalisedSpellings) {
    const std::vector<std::pair<QString, bool>> cases = {
        {QStringLiteral("Api-Key"), true},
        {QStringLiteral("deviceCode"), true},
        {QStringLiteral("user_email"), true},
        {QStringLiteral("E-Mail"), true},
        {QStringLiteral("refreshToken"), true},
        {QStringLiteral("DB_PASSWORD_2"), true},
        {QStringLiteral("client_secret"), true},
        {QStringLiteral("Authorization"), true},
        {QStringLiteral("OTP"), true},
        {QStringLiteral("pre-shared key"), true},
        {QStringLiteral("Cookie"), true},
        {QStringLiteral("X_API_KEY"), false}, // "xapikey" neither contains a word nor equals one
        {QStringLiteral("keychain"), false},
        {QStringLiteral("otp_sent"), false},
        {QStringLiteral("cvv2"), false},
        {QStringLiteral("private_key_path"), false},
        {QStringLiteral("status"), false},
        {QString(), false},
    };
    for (const auto &[key, sensitive] : cases)
        EXPECT_EQ(isSensitiveKey(key), sensitive) << key.toStdString();
}

// A Qt message handler is a plain function pointer and carries no state, so its record and the
// handler it forwards to live at file scope.
QStringList captured;
QtMessageHandler beforeCapture = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    captured << message;
    beforeCapture(type, context, message);
}

TEST(ConsoleSanitizer, CleansMessagesBeforeThePreviousHandler) {
    // Done once per process, since installing again on a repeated run would link the handlers into
    // a loop. The order counts: the sanitizer goes in after capture(), so it gets a message first
    // and hands the cleaned text down.
    static const bool installed = [] {
        beforeCapture = qInstallMessageHandler(capture);
        installConsoleSanitizer();
        installConsoleSanitizer(); // a second call must not chain the handler to itself
        return true;
    }();
    ASSERT_TRUE(installed);
    captured.clear();

    // The stream joins its pieces with spaces and sends one message when the statement ends, so
    // the sanitizer sees the whole line at once.
    qWarning() << "login failed for"
               << "jane@example.com"
               << "password=hunter2";
    qDebug("Authorization: Bearer %s", "abc.def");

    EXPECT_EQ(captured, QStringList({QStringLiteral("login failed for ***@example.com password=***"),
                                     QStringLiteral("Authorization: Bearer ***")}));
}

} // namespace
