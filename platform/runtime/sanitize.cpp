#include "runtime/sanitize.h"

#include <QRegularExpression>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace velmor::runtime::log {

namespace {

// The patterns are written in the ECMAScript dialect. PCRE2 without Unicode properties already
// gives \w, \b and \d their ASCII ECMAScript meaning, but its \s is ASCII only, while
// ECMAScript's \s also covers no-break and other Unicode spaces; a secret after a no-break space
// must not slip through, so \s is spelt out.
const QString kEcmaSpaces = QStringLiteral("\\t\\n\\x{0B}\\f\\r\\x{2028}\\x{2029}\\x{FEFF}\\p{Zs}");

QString toPcre(const QString &ecmaPattern) {
    QString out;
    out.reserve(ecmaPattern.size() + 64);
    bool inClass = false;
    for (qsizetype i = 0; i < ecmaPattern.size(); ++i) {
        const QChar c = ecmaPattern.at(i);
        if (c == u'\\' && i + 1 < ecmaPattern.size()) {
            const QChar next = ecmaPattern.at(++i);
            if (next == u's')
                out += inClass ? kEcmaSpaces : u'[' + kEcmaSpaces + u']';
            else
                out += c, out += next;
            continue;
        }
        if (c == u'[' && !inClass)
            inClass = true;
        else if (c == u']' && inClass)
            inClass = false;
        out += c;
    }
    return out;
}

QRegularExpression compile(const QString &ecmaPattern, bool ignoreCase) {
    QRegularExpression re(toPcre(ecmaPattern),
                          ignoreCase ? QRegularExpression::CaseInsensitiveOption : QRegularExpression::NoPatternOption);
    Q_ASSERT_X(re.isValid(), "sanitize", qPrintable(re.errorString()));
    re.optimize();
    return re;
}

// PCRE2 refuses to match a subject with an unpaired surrogate, which would let the whole text
// through untouched.
QString withValidSurrogates(const QString &text) {
    if (QStringView(text).isValidUtf16())
        return text;
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QChar c = out.at(i);
        if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            out[i] = QChar::ReplacementCharacter;
    }
    return out;
}

std::atomic<QtMessageHandler> previousHandler{nullptr};
thread_local bool sanitizingMessage = false;

void sanitizingHandler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    QString clean;
    if (sanitizingMessage) {
        // A message raised while cleaning another one comes from Qt itself, not from user data.
        clean = message;
    } else {
        sanitizingMessage = true;
        clean = sanitize(message);
        sanitizingMessage = false;
    }
    if (const QtMessageHandler previous = previousHandler.load()) {
        previous(type, context, clean);
    } else {
        // Only in the instant between installing and recording the previous handler.
        std::fputs(qPrintable(qFormatLogMessage(type, context, clean) + u'\n'), stderr);
    }
}

} // namespace

// The separator `\s*[\s:=]\s*` of the assignment rules is written with atomic groups: it
// matches the same texts, but a long run of blanks no longer backtracks into PCRE2's match
// limit, where the replacement would silently stop masking the rest of the text.
QString sanitize(const QString &text) {
    static const QRegularExpression keyMaterial = compile(
        QStringLiteral(
            R"re((["']?(private[-_]?key|public[-_]?key|preshared[-_]?key)["']?(?:(?>\s*)[:=](?>\s*)|(?>\s+))["']?)[^,"'}\s]+)re"),
        true);
    static const QRegularExpression bearer =
        compile(QStringLiteral(R"re((Authorization:\s*(?:Bearer|Basic)\s+)[A-Za-z0-9._~+/=-]+)re"), true);
    static const QRegularExpression credential = compile(
        QStringLiteral(
            R"re((["']?(password|pass|pwd|token|bearer|auth|secret|api[-_]?key|user[-_]?code|device[-_]?code)["']?(?:(?>\s*)[:=](?>\s*)|(?>\s+))["']?)[^,"'}\s]+)re"),
        true);
    // A query's or form's bare `code` parameter (an authorization code); `code=` elsewhere (an
    // exit or error code) stays.
    static const QRegularExpression codeParameter = compile(QStringLiteral(R"re(([?&]code=)[^&#,"'}\s]+)re"), true);
    // A cookie header's value runs to the end of its line: every pair in it may be a session.
    static const QRegularExpression cookieHeader =
        compile(QStringLiteral(R"re((\b(?:Set-)?Cookie:[ \t]*)[^\r\n]+)re"), true);
    // As a quoted field (JSON), up to its closing quote.
    static const QRegularExpression cookieField =
        compile(QStringLiteral(R"re((["']?\b(?:Set-)?Cookie["']?(?>\s*)[:=](?>\s*)(["']))(?:(?!\2)[^\r\n])*)re"), true);
    // WireGuard's interface protocol writes keys as 64 hex digits.
    static const QRegularExpression hexKey = compile(QStringLiteral(R"re(\b[0-9A-Fa-f]{64}\b)re"), false);
    static const QRegularExpression base64Key = compile(QStringLiteral("[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]="), false);
    static const QRegularExpression cardNumber = compile(QStringLiteral(R"re(\b[0-9]{13,19}\b)re"), false);
    static const QRegularExpression emailLocalPart = compile(QStringLiteral(R"re(\b[\w.+-]+@)re"), false);

    static const QString keepGroup = QStringLiteral("\\1***");

    QString out = withValidSurrogates(text);
    out.replace(keyMaterial, keepGroup);
    out.replace(bearer, keepGroup);
    out.replace(cookieField, keepGroup);
    out.replace(cookieHeader, keepGroup);
    out.replace(credential, keepGroup);
    out.replace(codeParameter, keepGroup);
    out.replace(hexKey, QStringLiteral("***KEY***"));
    out.replace(base64Key, QStringLiteral("***KEY***"));
    out.replace(cardNumber, QStringLiteral("***CARD***"));
    out.replace(emailLocalPart, QStringLiteral("***@"));
    return out;
}

bool isSensitiveKey(const QString &key) {
    static const QStringList contained = {QStringLiteral("password"), QStringLiteral("token"), QStringLiteral("secret"),
                                          QStringLiteral("email")};
    static const QStringList exact = {
        QStringLiteral("authorization"), QStringLiteral("bearer"),       QStringLiteral("pwd"),
        QStringLiteral("otp"),           QStringLiteral("cvv"),          QStringLiteral("apikey"),
        QStringLiteral("privatekey"),    QStringLiteral("presharedkey"), QStringLiteral("publickey"),
        QStringLiteral("cookie"),        QStringLiteral("usercode"),     QStringLiteral("devicecode"),
    };

    const QString lower = key.toLower();
    QString normalized;
    normalized.reserve(lower.size());
    for (const QChar c : lower) {
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
            normalized += c;
    }
    for (const QString &word : contained) {
        if (normalized.contains(word))
            return true;
    }
    return exact.contains(normalized);
}

void installConsoleSanitizer() {
    static std::once_flag once;
    std::call_once(once, [] { previousHandler.store(qInstallMessageHandler(sanitizingHandler)); });
}

} // namespace velmor::runtime::log
