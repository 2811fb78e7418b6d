// Build-time generator of the text catalogue.
//
//   l10n_generator <catalogue dir> <output dir>
//
// Reads <catalogue dir>/<stem>.json for the nine catalogue stems, and the same nine files in each
// direct subfolder (one folder per group of screens, so groups are edited apart), and writes
// <output dir>/app_localizations.h and app_localizations.cpp: the abstract AppLocalizations with
// one member per key, the nine locale classes and the by-name lookup that message tokens use.
// Every fault in the data fails the build with "<file>:<line>: error: ..." naming the key, so a
// missing translation or a mistyped placeholder never reaches a user.
//
// The JSON reader is our own: it keeps members in file order (a method's parameters are declared
// in the order en.json lists them) and rejects duplicate keys, which a general parser would let
// the last one win silently.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace {

// --- JSON ---------------------------------------------------------------------------------------

struct Json {
    enum class Type { null, boolean, number, string, object, array };
    Type type = Type::null;
    // Numbers and the words true, false and null keep their source spelling here as well; nothing
    // converts them to a value.
    QString text; // a string's value
    std::vector<std::pair<QString, Json>> members;
    std::vector<Json> items;
    // The line the value starts on, counted from 1. A member's name has no line of its own, so an
    // error about a key points at the key's value.
    int line = 0;

    // A linear search, enough for the few members of a key's object. The pointer leads into
    // `members` and holds as long as this object is neither changed nor destroyed; null means the
    // member is absent, which the callers tell apart from a member of the wrong type.
    const Json *find(const QString &name) const {
        for (const auto &[key, value] : members) {
            if (key == name) {
                return &value;
            }
        }
        return nullptr;
    }
    bool isObject() const { return type == Type::object; }
    bool isString() const { return type == Type::string; }
};

// Thrown by JsonReader::fail and caught in Reader::load, which turns it into a diagnostic. Line
// and column count from 1, the column in UTF-16 units.
struct JsonFailure {
    int line;
    int column;
    QString message;
};

// A recursive descent reader. Each reading method starts at pos_ and leaves it just behind what it
// consumed; a syntax error leaves through fail() as an exception, so no caller has to check for a
// half-read value.
class JsonReader {
public:
    explicit JsonReader(QString text) : text_(std::move(text)) {}

    // Accepts one value with white space around it. An empty file fails inside value(), and a
    // second value or stray bracket after the first fails here.
    Json document() {
        skipSpace();
        Json root = value(0);
        skipSpace();
        if (pos_ < text_.size()) {
            fail(QStringLiteral("unexpected text after the JSON value"));
        }
        return root;
    }

private:
    // Catalogues nest four levels at most; the limit only keeps a broken file from recursing deep.
    static constexpr int kMaxDepth = 32;

    [[noreturn]] void fail(const QString &message) const {
        int line = 1;
        int column = 1;
        for (qsizetype i = 0; i < pos_ && i < text_.size(); ++i) {
            if (text_[i] == u'\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw JsonFailure{line, column, message};
    }

    // Moves forward from the last answer: members are read in order, so this stays linear.
    int line() {
        // The cached count is good for going forward only; for an earlier position it starts again
        // from the top.
        if (pos_ < linePos_) {
            linePos_ = 0;
            line_ = 1;
        }
        for (; linePos_ < pos_ && linePos_ < text_.size(); ++linePos_) {
            if (text_[linePos_] == u'\n') {
                ++line_;
            }
        }
        return line_;
    }

    // Gives the null character at the end of the text, so callers can compare with a real
    // character without a bounds check: the comparison fails and expect() reports what was
    // missing.
    QChar peek() const { return pos_ < text_.size() ? text_[pos_] : QChar(); }

    void skipSpace() {
        while (pos_ < text_.size()) {
            const QChar c = text_[pos_];
            // The four white space characters JSON allows. Others, such as a no-break space, are
            // left for value() to report as unexpected.
            if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r') {
                break;
            }
            ++pos_;
        }
    }

    void expect(char16_t c) {
        if (peek() != QChar(c)) {
            fail(QStringLiteral("expected '%1'").arg(QChar(c)));
        }
        ++pos_;
    }

    // The first character alone decides which reader takes over, so pos_ must already be past any
    // white space. `depth` grows by one with each object or array entered; the root has depth 0,
    // and a value at depth 33 is refused.
    Json value(int depth) {
        if (depth > kMaxDepth) {
            fail(QStringLiteral("nested too deeply"));
        }
        if (pos_ >= text_.size()) {
            fail(QStringLiteral("unexpected end of file"));
        }
        const QChar c = peek();
        if (c == u'{') {
            return object(depth);
        }
        if (c == u'[') {
            return array(depth);
        }
        if (c == u'"') {
            Json v;
            v.line = line();
            v.type = Json::Type::string;
            v.text = string();
            return v;
        }
        if (c == u'-' || (c >= u'0' && c <= u'9')) {
            return number();
        }
        // A word is matched by its beginning only. For "truex" the value true is read, and the x
        // then fails in the caller, which expects a comma, a closing bracket or the end of the
        // text.
        for (const auto &[word, type] : {std::pair{QStringLiteral("true"), Json::Type::boolean},
                                         std::pair{QStringLiteral("false"), Json::Type::boolean},
                                         std::pair{QStringLiteral("null"), Json::Type::null}}) {
            if (QStringView(text_).mid(pos_).startsWith(word)) {
                Json v;
                v.line = line();
                v.type = type;
                v.text = word;
                pos_ += word.size();
                return v;
            }
        }
        fail(QStringLiteral("unexpected character '%1'").arg(c));
    }

    Json object(int depth) {
        Json v;
        // Taken before anything is consumed, so an object's line is the one it opens on and not
        // the one it closes on.
        v.line = line();
        v.type = Json::Type::object;
        expect(u'{');
        skipSpace();
        // The empty object is settled before the loop, because the loop demands a name on every
        // round. That also makes a trailing comma an error: after {"a": 1, the reader wants
        // another name and finds the closing brace.
        if (peek() == u'}') {
            ++pos_;
            return v;
        }
        QSet<QString> seen;
        while (true) {
            skipSpace();
            if (peek() != u'"') {
                fail(QStringLiteral("expected a member name in double quotes"));
            }
            const qsizetype namePos = pos_;
            QString name = string();
            if (seen.contains(name)) {
                // string() has already moved past the repeated name; going back makes the failure
                // point at its opening quote.
                pos_ = namePos;
                fail(QStringLiteral("duplicate member \"%1\"").arg(name));
            }
            seen.insert(name);
            skipSpace();
            expect(u':');
            skipSpace();
            v.members.emplace_back(std::move(name), value(depth + 1));
            skipSpace();
            if (peek() == u',') {
                ++pos_;
                continue;
            }
            expect(u'}');
            return v;
        }
    }

    Json array(int depth) {
        Json v;
        v.line = line();
        v.type = Json::Type::array;
        expect(u'[');
        skipSpace();
        // As with objects, the empty array is handled first. A comma before the closing bracket
        // fails in value(), which cannot begin with "]".
        if (peek() == u']') {
            ++pos_;
            return v;
        }
        while (true) {
            skipSpace();
            v.items.push_back(value(depth + 1));
            skipSpace();
            if (peek() == u',') {
                ++pos_;
                continue;
            }
            expect(u']');
            return v;
        }
    }

    // No catalogue member may be a number, yet numbers are read properly, so that one standing
    // where a text belongs gets the catalogue's own message, with its key, instead of a syntax
    // error.
    Json number() {
        Json v;
        v.line = line();
        v.type = Json::Type::number;
        const qsizetype start = pos_;
        // Demands at least one digit, so "-", "1." and "1e" are refused as malformed.
        auto digits = [this] {
            const qsizetype from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= u'0' && text_[pos_] <= u'9') {
                ++pos_;
            }
            if (pos_ == from) {
                fail(QStringLiteral("malformed number"));
            }
        };
        if (peek() == u'-') {
            ++pos_;
        }
        digits();
        if (peek() == u'.') {
            ++pos_;
            digits();
        }
        if (peek() == u'e' || peek() == u'E') {
            ++pos_;
            if (peek() == u'+' || peek() == u'-') {
                ++pos_;
            }
            digits();
        }
        v.text = text_.mid(start, pos_ - start);
        return v;
    }

    char16_t hexUnit() {
        if (pos_ + 4 > text_.size()) {
            fail(QStringLiteral("malformed \\u escape"));
        }
        bool ok = false;
        const uint unit = QStringView(text_).mid(pos_, 4).toUInt(&ok, 16);
        if (!ok) {
            fail(QStringLiteral("malformed \\u escape"));
        }
        pos_ += 4;
        return char16_t(unit);
    }

    // Reads from the opening quote through the closing one and returns the text with its escapes
    // resolved. Member names and values both come through here, so two names that differ only in
    // how they are escaped count as duplicates.
    QString string() {
        expect(u'"');
        QString out;
        while (true) {
            if (pos_ >= text_.size()) {
                fail(QStringLiteral("unterminated string"));
            }
            const QChar c = text_[pos_++];
            if (c == u'"') {
                return out;
            }
            if (c.unicode() < 0x20) {
                // The character was consumed when it was read; stepping back puts the reported
                // column on it. A line break found here often means that the closing quote is
                // missing.
                --pos_;
                fail(QStringLiteral("control character in a string (write \\n, \\t or \\u00XX)"));
            }
            if (c != u'\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) {
                fail(QStringLiteral("unterminated string"));
            }
            const QChar e = text_[pos_++];
            switch (e.unicode()) {
            case u'"':
                out += u'"';
                break;
            case u'\\':
                out += u'\\';
                break;
            case u'/':
                out += u'/';
                break;
            case u'b':
                out += u'\b';
                break;
            case u'f':
                out += u'\f';
                break;
            case u'n':
                out += u'\n';
                break;
            case u'r':
                out += u'\r';
                break;
            case u't':
                out += u'\t';
                break;
            case u'u': {
                const char16_t unit = hexUnit();
                if (QChar::isHighSurrogate(unit)) {
                    if (!QStringView(text_).mid(pos_).startsWith(u"\\u")) {
                        fail(QStringLiteral("unpaired surrogate in \\u escape"));
                    }
                    pos_ += 2;
                    const char16_t low = hexUnit();
                    if (!QChar::isLowSurrogate(low)) {
                        fail(QStringLiteral("unpaired surrogate in \\u escape"));
                    }
                    out += QChar(unit);
                    out += QChar(low);
                } else if (QChar::isLowSurrogate(unit)) {
                    fail(QStringLiteral("unpaired surrogate in \\u escape"));
                } else {
                    out += QChar(unit);
                }
                break;
            }
            default:
                // Back onto the letter after the backslash, so that the column names the escape's
                // own character.
                --pos_;
                fail(QStringLiteral("unknown escape \\%1").arg(e));
            }
        }
    }

    QString text_;
    qsizetype pos_ = 0;
    // line_ is the line number of position linePos_. The two change together in line(), which
    // counts on from there instead of rescanning the text for every value.
    qsizetype linePos_ = 0;
    int line_ = 1;
};

// --- Diagnostics --------------------------------------------------------------------------------

class Diagnostics {
public:
    // Prints the fault at once and counts it; a run's success is judged by the count, so reporting
    // is enough to fail the build. A line of 0 stands for a fault of the file as a whole and is
    // left out of the output.
    void error(const QString &file, int line, const QString &message) {
        const QString text = line > 0 ? QStringLiteral("%1:%2: error: %3").arg(file, QString::number(line), message)
                                      : QStringLiteral("%1: error: %2").arg(file, message);
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
        ++count_;
    }
    // The key and the message go in by one arg() call, which fills both marks in a single pass: a
    // "%2" inside a catalogue's key or text is not taken for a mark.
    void keyError(const QString &file, int line, const QString &key, const QString &message) {
        error(file, line, QStringLiteral("key \"%1\": %2").arg(key, message));
    }
    int count() const { return count_; }

private:
    int count_ = 0;
};

// --- Catalogue model ----------------------------------------------------------------------------

enum class Kind { text, method, plural, select };
// Decides the C++ type of the generated parameter: const QString & for text, qint64 for integer. A
// plural must select on an integer and a select on a text.
enum class ParamType { text, integer };

// The name is written into the generated code unchanged, so it must have passed checkName.
struct Param {
    QString name;
    ParamType type;
};

// A text split into literal pieces and placeholders.
struct Piece {
    // parseMessage gives no empty literal and no two literals in a row; an empty text is a message
    // without pieces.
    bool placeholder = false;
    QString text; // the literal, or the placeholder's name
};
using Message = std::vector<Piece>;

// A plural form or select case: its name and its text.
struct Variant {
    QString name;
    Message message;
};

// What en.json fixes for a key. The translations are checked against it, and the generated
// signature comes from it alone, so the locale classes agree on every parameter.
struct KeyDefinition {
    QString name;
    Kind kind = Kind::text;
    std::vector<Param> params;
    QString selector;           // the plural count or the select value
    // Holds "other" too, since translations are checked against this list and must write that case
    // themselves.
    QStringList cases;          // the select cases of en.json
    QSet<QString> placeholders; // across all of en's texts of the key
    QString englishSummary;     // for the header's comment
};

// One locale's text of one key.
struct Entry {
    Message message;               // text and method
    std::vector<Variant> variants; // plural forms or select cases, in file order
};

// One locale's texts, ready to be written as one class. For zh_Hant the entries may lack keys: its
// class inherits the missing ones from the zh class.
struct LocaleCatalogue {
    QString stem;
    QString className;
    QString file;
    std::map<QString, Entry> entries;
};

// The order matters twice. English comes first because the other stems are read against its
// definitions, and zh comes before zh_Hant because the generated classes are written in this order
// and the second derives from the first.
const QStringList kStems = {QStringLiteral("en"), QStringLiteral("ar"), QStringLiteral("de"),
                            QStringLiteral("es"), QStringLiteral("fr"), QStringLiteral("ja"),
                            QStringLiteral("pl"), QStringLiteral("zh"), QStringLiteral("zh_Hant")};
// These names are written into the generated code as enumerators of PluralCategory and as members
// of PluralForms, so they must match both.
const QStringList kPluralForms = {QStringLiteral("zero"), QStringLiteral("one"),  QStringLiteral("two"),
                                  QStringLiteral("few"),  QStringLiteral("many"), QStringLiteral("other")};

// Names the generated class already uses, and C++'s keywords: neither can be a member or parameter.
const QSet<QString> &reservedNames() {
    // Built once, on first use. The last four words are no keywords but macros that Qt's headers
    // define, which would be replaced wherever a generated name used them.
    static const QSet<QString> names = [] {
        QSet<QString> set;
        for (const char *word : {"localeName",
                                 "of",
                                 "maybeOf",
                                 "supportedLocales",
                                 "delegate",
                                 "messageText",
                                 "alignas",
                                 "alignof",
                                 "and",
                                 "and_eq",
                                 "asm",
                                 "auto",
                                 "bitand",
                                 "bitor",
                                 "bool",
                                 "break",
                                 "case",
                                 "catch",
                                 "char",
                                 "char8_t",
                                 "char16_t",
                                 "char32_t",
                                 "class",
                                 "compl",
                                 "concept",
                                 "const",
                                 "consteval",
                                 "constexpr",
                                 "constinit",
                                 "const_cast",
                                 "continue",
                                 "co_await",
                                 "co_return",
                                 "co_yield",
                                 "decltype",
                                 "default",
                                 "delete",
                                 "do",
                                 "double",
                                 "dynamic_cast",
                                 "else",
                                 "enum",
                                 "explicit",
                                 "export",
                                 "extern",
                                 "false",
                                 "float",
                                 "for",
                                 "friend",
                                 "goto",
                                 "if",
                                 "inline",
                                 "int",
                                 "long",
                                 "mutable",
                                 "namespace",
                                 "new",
                                 "noexcept",
                                 "not",
                                 "not_eq",
                                 "nullptr",
                                 "operator",
                                 "or",
                                 "or_eq",
                                 "private",
                                 "protected",
                                 "public",
                                 "register",
                                 "reinterpret_cast",
                                 "requires",
                                 "return",
                                 "short",
                                 "signed",
                                 "sizeof",
                                 "static",
                                 "static_assert",
                                 "static_cast",
                                 "struct",
                                 "switch",
                                 "template",
                                 "this",
                                 "thread_local",
                                 "throw",
                                 "true",
                                 "try",
                                 "typedef",
                                 "typeid",
                                 "typename",
                                 "union",
                                 "unsigned",
                                 "using",
                                 "virtual",
                                 "void",
                                 "volatile",
                                 "wchar_t",
                                 "while",
                                 "xor",
                                 "xor_eq",
                                 "emit",
                                 "signals",
                                 "slots",
                                 "foreach"}) {
            set.insert(QString::fromLatin1(word));
        }
        return set;
    }();
    return names;
}

// Keys and parameters become C++ names: a lower-case letter, then letters, digits and "_".
bool isName(const QString &name) {
    // The empty name is ruled out first, as it has no character 0. Only ASCII letters are
    // accepted, so a name can go into the generated source without escaping.
    if (name.isEmpty() || name[0] < u'a' || name[0] > u'z') {
        return false;
    }
    for (const QChar c : name) {
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_')) {
            return false;
        }
    }
    return true;
}

// Gives an empty string for a usable name, otherwise a message that begins with the quoted name,
// so that callers can put a word such as "parameter" before it.
QString checkName(const QString &name) {
    if (!isName(name)) {
        return QStringLiteral("\"%1\" is not a valid name (a lower-case letter, then letters, digits or _)").arg(name);
    }
    if (reservedNames().contains(name)) {
        return QStringLiteral("\"%1\" is reserved and cannot be used as a name").arg(name);
    }
    return {};
}

// Splits `text` at its placeholders; {{ and }} stand for literal braces.
std::optional<Message> parseMessage(const QString &text, QString *problem) {
    // Literal characters collect in `literal` until a placeholder or the end flushes them. "{{x}}
    // has {count} items" gives the literal "{x} has ", the placeholder count and the literal "
    // items".
    Message message;
    QString literal;
    auto flush = [&] {
        if (!literal.isEmpty()) {
            message.push_back({false, literal});
            literal.clear();
        }
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'{') {
            // The doubled brace must be tested before a placeholder is looked for; otherwise
            // "{{x}}" would be taken for a placeholder with the malformed name "{x". The extra
            // step of i passes over the second brace.
            if (i + 1 < text.size() && text[i + 1] == u'{') {
                literal += u'{';
                ++i;
                continue;
            }
            // The nearest closing brace ends the placeholder. In "{a{b}" the name is therefore
            // "a{b", which isName refuses, so placeholders cannot nest.
            const qsizetype close = text.indexOf(u'}', i + 1);
            if (close < 0) {
                *problem = QStringLiteral("unclosed \"{\" (write \"{{\" for a literal brace)");
                return std::nullopt;
            }
            const QString name = text.mid(i + 1, close - i - 1);
            if (!isName(name)) {
                *problem = QStringLiteral("malformed placeholder \"{%1}\"").arg(name);
                return std::nullopt;
            }
            // The text before the placeholder has to go in first to keep the pieces in reading
            // order.
            flush();
            message.push_back({true, name});
            // The loop's own increment then goes on with the character behind the closing brace.
            i = close;
        } else if (c == u'}') {
            if (i + 1 < text.size() && text[i + 1] == u'}') {
                literal += u'}';
                ++i;
                continue;
            }
            *problem = QStringLiteral("unmatched \"}\" (write \"}}\" for a literal brace)");
            return std::nullopt;
        } else {
            literal += c;
        }
    }
    flush();
    return message;
}

// A set, because translations may put placeholders in another order or repeat them; what counts is
// which ones appear.
QSet<QString> placeholdersOf(const Message &message) {
    QSet<QString> names;
    for (const auto &piece : message) {
        if (piece.placeholder) {
            names.insert(piece.text);
        }
    }
    return names;
}

QString describe(const QSet<QString> &names) {
    if (names.isEmpty()) {
        return QStringLiteral("none");
    }
    QStringList list(names.cbegin(), names.cend());
    // QSet has no fixed order; sorting gives the same message for the same fault on every run.
    list.sort();
    for (auto &name : list) {
        name = u'{' + name + u'}';
    }
    return list.join(QStringLiteral(", "));
}

// "de" gives AppLocalizationsDe and "zh_Hant" gives AppLocalizationsZhHant. The lookup in
// app_localizations_support.cpp names these classes, so a change here has to be made there too.
QString classNameOf(const QString &stem) {
    QString name = QStringLiteral("AppLocalizations");
    for (const auto &part : stem.split(u'_')) {
        name += part.left(1).toUpper() + part.mid(1).toLower();
    }
    return name;
}

// --- Reading the catalogues ---------------------------------------------------------------------

class Reader {
public:
    explicit Reader(QString directory) : directory_(std::move(directory)) {}

    // Reads one folder. Without en.json there is nothing to check the others against, so its
    // failure ends the run; a fault in another file is recorded and the reading goes on, so that
    // one build shows as many faults as it can. keys() and locales() are fit for generating only
    // after this gave true.
    bool run() {
        checkStrayFiles();
        const auto english = load(QStringLiteral("en"));
        if (!english) {
            return false;
        }
        readDefinitions(*english);
        for (const auto &stem : kStems.mid(1)) {
            // load() has already reported why a file could not be read, so here it is simply
            // passed over.
            if (const auto root = load(stem)) {
                readTranslations(stem, *root);
            }
        }
        return diag_.count() == 0;
    }

    const std::vector<KeyDefinition> &keys() const { return keys_; }
    const std::vector<LocaleCatalogue> &locales() const { return locales_; }

private:
    QString pathOf(const QString &stem) const { return QDir(directory_).filePath(stem + QStringLiteral(".json")); }

    // Catches a misnamed catalogue, which would otherwise be ignored without a word. The stem runs
    // up to the last dot, so "zh.old.json" has the stem "zh.old" and is reported too.
    void checkStrayFiles() {
        const auto files = QDir(directory_).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
        for (const auto &file : files) {
            const QString stem = QFileInfo(file).completeBaseName();
            if (!kStems.contains(stem)) {
                diag_.error(QDir(directory_).filePath(file), 0,
                            QStringLiteral("\"%1\" is not a catalogue stem (%2)").arg(stem, kStems.join(u", ")));
            }
        }
    }

    // Gives the file's root object or, after reporting the reason, nothing. Syntax failures thrown
    // by the JSON reader end here, so the rest of the class deals with diagnostics alone.
    std::optional<Json> load(const QString &stem) {
        const QString path = pathOf(stem);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            diag_.error(path, 0, QStringLiteral("cannot read the catalogue: %1").arg(file.errorString()));
            return std::nullopt;
        }
        QStringDecoder decoder(QStringDecoder::Utf8);
        QString text = decoder.decode(file.readAll());
        // Asked after the conversion, since the decoder notes errors while converting. Without the
        // check, bad bytes would reach the generated texts as replacement characters.
        if (decoder.hasError()) {
            diag_.error(path, 0, QStringLiteral("malformed JSON: the file is not valid UTF-8"));
            return std::nullopt;
        }
        try {
            Json root = JsonReader(std::move(text)).document();
            if (!root.isObject()) {
                diag_.error(path, root.line, QStringLiteral("malformed catalogue: the file must hold one JSON object"));
                return std::nullopt;
            }
            return root;
        } catch (const JsonFailure &failure) {
            diag_.error(
                path, failure.line,
                QStringLiteral("malformed JSON (column %1): %2").arg(QString::number(failure.column), failure.message));
            return std::nullopt;
        }
    }

    // The pointer leads into key.params, so it must not be kept while parameters are still being
    // added. Null means that the key has no parameter of that name.
    static const Param *paramOf(const KeyDefinition &key, const QString &name) {
        for (const auto &param : key.params) {
            if (param.name == name) {
                return &param;
            }
        }
        return nullptr;
    }

    // Parses one text of `key` and checks that its placeholders are parameters.
    std::optional<Message> message(const QString &file, const Json &value, const KeyDefinition &key,
                                   const QString &what) {
        // `what` tells the reader of an error which text is meant, such as forms "one". On any
        // fault the result is empty and the fault has been reported, so callers just skip the key.
        if (!value.isString()) {
            diag_.keyError(file, value.line, key.name, QStringLiteral("%1 must be a string").arg(what));
            return std::nullopt;
        }
        QString problem;
        auto parsed = parseMessage(value.text, &problem);
        if (!parsed) {
            diag_.keyError(file, value.line, key.name, QStringLiteral("%1: %2").arg(what, problem));
            return std::nullopt;
        }
        bool ok = true;
        for (const auto &name : placeholdersOf(*parsed)) {
            // expression() looks the parameter up again and uses it without a check; it relies on
            // unknown placeholders being stopped here. The loop goes on after a fault to name all
            // unknown placeholders of the text.
            if (!paramOf(key, name)) {
                QSet<QString> params;
                for (const auto &param : key.params) {
                    params.insert(param.name);
                }
                diag_.keyError(file, value.line, key.name,
                               QStringLiteral("placeholder {%1} is not a parameter of the key (parameters: %2)")
                                   .arg(name, describe(params)));
                ok = false;
            }
        }
        return ok ? parsed : std::nullopt;
    }

    // Plural forms or select cases; "other" is required.
    std::optional<std::vector<Variant>> variants(const QString &file, const Json &value, const KeyDefinition &key,
                                                 const QStringList *knownCases) {
        // The key's kind decides which member is read and how its names are checked. `knownCases`
        // is null while en.json is read, since that file sets the cases itself, and for plurals,
        // whose forms are fixed.
        const bool plural = key.kind == Kind::plural;
        const QString member = plural ? QStringLiteral("forms") : QStringLiteral("cases");
        if (!value.isObject()) {
            diag_.keyError(file, value.line, key.name,
                           QStringLiteral("\"%1\" must be an object of %2 and its text")
                               .arg(member, plural ? QStringLiteral("form") : QStringLiteral("case")));
            return std::nullopt;
        }
        std::vector<Variant> out;
        bool ok = true;
        bool hasOther = false;
        // A faulty member is reported and left out, and the loop continues with the next; `ok`
        // makes sure that the incomplete result is then thrown away.
        for (const auto &[name, text] : value.members) {
            if (plural && !kPluralForms.contains(name)) {
                diag_.keyError(
                    file, text.line, key.name,
                    QStringLiteral("unknown plural form \"%1\" (forms: %2)").arg(name, kPluralForms.join(u", ")));
                ok = false;
                continue;
            }
            if (!plural && name.isEmpty()) {
                diag_.keyError(file, text.line, key.name, QStringLiteral("a select case needs a name"));
                ok = false;
                continue;
            }
            // A translation cannot add a case but may leave one out: the generated code then shows
            // that locale's "other" text for it.
            if (!plural && knownCases && !knownCases->contains(name)) {
                diag_.keyError(file, text.line, key.name,
                               QStringLiteral("case \"%1\" is not a case of en.json (cases: %2)")
                                   .arg(name, knownCases->join(u", ")));
                ok = false;
                continue;
            }
            auto parsed = message(file, text, key, QStringLiteral("%1 \"%2\"").arg(member, name));
            if (!parsed) {
                ok = false;
                continue;
            }
            hasOther = hasOther || name == QLatin1String("other");
            out.push_back({name, std::move(*parsed)});
        }
        // body() uses the "other" text for the default branch without checking that it exists, so
        // an entry lacking it must not get past this point.
        if (!hasOther) {
            diag_.keyError(file, value.line, key.name,
                           plural ? QStringLiteral("the plural has no \"other\" form")
                                  : QStringLiteral("the select has no \"other\" case"));
            ok = false;
        }
        return ok ? std::optional(std::move(out)) : std::nullopt;
    }

    // An entry fills either its message or its variants, so joining both covers all kinds. The
    // union over the variants lets one form drop a placeholder that another uses, as in "One file"
    // beside "{count} files".
    static QSet<QString> placeholdersOfEntry(const Entry &entry) {
        QSet<QString> names = placeholdersOf(entry.message);
        for (const auto &variant : entry.variants) {
            names.unite(placeholdersOf(variant.message));
        }
        return names;
    }

    // For the comment in the generated header, not for code: a plural comes out as "one: {count}
    // file; other: {count} files", and doubled braces of the source appear as single ones.
    static QString summaryOf(const Entry &entry) {
        auto render = [](const Message &message) {
            QString text;
            for (const auto &piece : message) {
                text += piece.placeholder ? u'{' + piece.text + u'}' : piece.text;
            }
            return text;
        };
        if (entry.variants.empty()) {
            return render(entry.message);
        }
        QStringList parts;
        for (const auto &variant : entry.variants) {
            parts << variant.name + QStringLiteral(": ") + render(variant.message);
        }
        return parts.join(QStringLiteral("; "));
    }

    // Turns each member of en.json into a key definition and the English entry. A faulty key is
    // reported and skipped while the rest are still read; translations of a skipped key are then
    // reported as not defined in en.json, so faults of en.json are best mended first.
    void readDefinitions(const Json &root) {
        const QString file = pathOf(QStringLiteral("en"));
        LocaleCatalogue english{QStringLiteral("en"), classNameOf(QStringLiteral("en")), file, {}};
        static const QStringList kMembers = {QStringLiteral("text"),   QStringLiteral("params"),
                                             QStringLiteral("plural"), QStringLiteral("forms"),
                                             QStringLiteral("select"), QStringLiteral("cases")};
        for (const auto &[name, value] : root.members) {
            if (const QString problem = checkName(name); !problem.isEmpty()) {
                diag_.keyError(file, value.line, name, problem);
                continue;
            }
            if (!value.isObject()) {
                diag_.keyError(file, value.line, name,
                               QStringLiteral("en.json defines a key as an object, such as {\"text\": \"...\"}"));
                continue;
            }
            bool ok = true;
            for (const auto &[member, ignored] : value.members) {
                // Catches a misspelled member such as "param", which would otherwise just look
                // absent.
                if (!kMembers.contains(member)) {
                    diag_.keyError(file, ignored.line, name, QStringLiteral("unknown member \"%1\"").arg(member));
                    ok = false;
                }
            }
            KeyDefinition key;
            key.name = name;
            // Null stands for an absent member. The checks below depend on which of these are
            // present together, before any of them is looked into.
            const Json *params = value.find(QStringLiteral("params"));
            const Json *text = value.find(QStringLiteral("text"));
            const Json *plural = value.find(QStringLiteral("plural"));
            const Json *forms = value.find(QStringLiteral("forms"));
            const Json *select = value.find(QStringLiteral("select"));
            const Json *cases = value.find(QStringLiteral("cases"));
            if (params && !params->isObject()) {
                diag_.keyError(file, params->line, name,
                               QStringLiteral("\"params\" must be an object of name: \"text\" or \"int\""));
                ok = false;
            } else if (params) {
                // Parameters are added in the order of the file, which becomes the order of the
                // generated method's arguments; reordering them in en.json changes the signature
                // for every caller.
                for (const auto &[paramName, type] : params->members) {
                    if (const QString problem = checkName(paramName); !problem.isEmpty()) {
                        diag_.keyError(file, type.line, name, QStringLiteral("parameter %1").arg(problem));
                        ok = false;
                    } else if (type.isString() && type.text == QLatin1String("text")) {
                        key.params.push_back({paramName, ParamType::text});
                    } else if (type.isString() && type.text == QLatin1String("int")) {
                        key.params.push_back({paramName, ParamType::integer});
                    } else {
                        diag_.keyError(
                            file, type.line, name,
                            QStringLiteral("parameter \"%1\" must have the type \"text\" or \"int\"").arg(paramName));
                        ok = false;
                    }
                }
            }
            // The texts are not looked at when the parameters are faulty, as their placeholders
            // would be reported as unknown for no fault of their own.
            if (!ok) {
                continue;
            }
            Entry entry;
            if (plural || select) {
                // With both members present this reads as a plural for a moment; the check for
                // both, just below, refuses the key before anything is built on that.
                const bool isPlural = plural != nullptr;
                const Json *selector = isPlural ? plural : select;
                const Json *variantsMember = isPlural ? forms : cases;
                const QString selectorName = isPlural ? QStringLiteral("plural") : QStringLiteral("select");
                const QString variantsName = isPlural ? QStringLiteral("forms") : QStringLiteral("cases");
                key.kind = isPlural ? Kind::plural : Kind::select;
                if (plural && select) {
                    diag_.keyError(file, value.line, name, QStringLiteral("a key is a plural or a select, not both"));
                    continue;
                }
                // Apart from "text", the member that belongs to the other kind is refused: "cases"
                // in a plural, "forms" in a select.
                if (text || (isPlural ? cases : forms)) {
                    diag_.keyError(
                        file, value.line, name,
                        QStringLiteral("a %1 has \"%2\" and no other texts").arg(selectorName, variantsName));
                    continue;
                }
                if (!variantsMember) {
                    diag_.keyError(file, value.line, name,
                                   QStringLiteral("a %1 needs \"%2\"").arg(selectorName, variantsName));
                    continue;
                }
                // The types match what the generated code passes on: choosePluralForm takes a
                // number and chooseSelectCase a text. A selector that is not a string finds no
                // parameter and gets the same message.
                const ParamType wanted = isPlural ? ParamType::integer : ParamType::text;
                const Param *param = selector->isString() ? paramOf(key, selector->text) : nullptr;
                if (!param || param->type != wanted) {
                    diag_.keyError(file, selector->line, name,
                                   QStringLiteral("\"%1\" must name a parameter of the type \"%2\"")
                                       .arg(selectorName, isPlural ? QStringLiteral("int") : QStringLiteral("text")));
                    continue;
                }
                key.selector = selector->text;
                auto parsed = variants(file, *variantsMember, key, nullptr);
                if (!parsed) {
                    continue;
                }
                entry.variants = std::move(*parsed);
                if (!isPlural) {
                    // Copied from the parsed variants, in file order, for the check of the
                    // translations.
                    for (const auto &variant : entry.variants) {
                        key.cases << variant.name;
                    }
                }
            } else if (text) {
                if (forms || cases) {
                    diag_.keyError(file, value.line, name,
                                   QStringLiteral("\"%1\" needs \"%2\"")
                                       .arg(forms ? QStringLiteral("forms") : QStringLiteral("cases"),
                                            forms ? QStringLiteral("plural") : QStringLiteral("select")));
                    continue;
                }
                // The presence of "params" decides, even when it is empty; a method without
                // parameters is generated just like a text.
                key.kind = params ? Kind::method : Kind::text;
                auto parsed = message(file, *text, key, QStringLiteral("the text"));
                if (!parsed) {
                    continue;
                }
                entry.message = std::move(*parsed);
            } else {
                diag_.keyError(
                    file, value.line, name,
                    QStringLiteral("needs \"text\", \"plural\" with \"forms\", or \"select\" with \"cases\""));
                continue;
            }
            // Taken from the English texts, not from the parameter list. A parameter that English
            // does not show, often a plural's count, is thus not asked of the translations, and
            // one that shows it is refused.
            key.placeholders = placeholdersOfEntry(entry);
            key.englishSummary = summaryOf(entry);
            // Cannot collide, because the JSON reader has refused duplicate names. The entry is
            // moved here and the key on the next line, so the summary and the placeholders have to
            // be worked out before.
            english.entries.emplace(name, std::move(entry));
            keys_.push_back(std::move(key));
        }
        // The binary search in definition() needs this order.
        std::sort(keys_.begin(), keys_.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
        locales_.push_back(std::move(english));
    }

    // The pointer leads into keys_, which stays unchanged once the definitions are read.
    const KeyDefinition *definition(const QString &name) const {
        const auto it = std::lower_bound(keys_.begin(), keys_.end(), name,
                                         [](const KeyDefinition &key, const QString &n) { return key.name < n; });
        return it != keys_.end() && it->name == name ? &*it : nullptr;
    }

    // In a translation a text or method is a bare string, and a plural or select is an object
    // holding just its forms or cases; kind, parameters and selector come from the English
    // definition.
    void readTranslations(const QString &stem, const Json &root) {
        const QString file = pathOf(stem);
        LocaleCatalogue catalogue{stem, classNameOf(stem), file, {}};
        for (const auto &[name, value] : root.members) {
            const KeyDefinition *key = definition(name);
            if (!key) {
                diag_.keyError(file, value.line, name, QStringLiteral("not defined in en.json"));
                continue;
            }
            Entry entry;
            if (key->kind == Kind::text || key->kind == Kind::method) {
                auto parsed = message(file, value, *key, QStringLiteral("the text"));
                if (!parsed) {
                    continue;
                }
                entry.message = std::move(*parsed);
            } else {
                const QString member = key->kind == Kind::plural ? QStringLiteral("forms") : QStringLiteral("cases");
                const Json *variantsMember = value.isObject() ? value.find(member) : nullptr;
                // A repeated "params" or "plural" would have no effect here, so it is refused
                // rather than ignored.
                if (!variantsMember || value.members.size() != 1) {
                    diag_.keyError(
                        file, value.line, name,
                        QStringLiteral("must be an object with \"%1\" alone (en.json gives the rest)").arg(member));
                    continue;
                }
                auto parsed = variants(file, *variantsMember, *key, key->kind == Kind::select ? &key->cases : nullptr);
                if (!parsed) {
                    continue;
                }
                entry.variants = std::move(*parsed);
            }
            const QSet<QString> used = placeholdersOfEntry(entry);
            // The sets must match both ways. message() has already refused names that are no
            // parameters; this finds the ones left out, such as a translation "{count}" for the
            // English "{name}: {count}", and parameters that English does not show.
            if (used != key->placeholders) {
                diag_.keyError(file, value.line, name,
                               QStringLiteral("uses the placeholders %1, but en.json's texts use %2")
                                   .arg(describe(used), describe(key->placeholders)));
                continue;
            }
            catalogue.entries.emplace(name, std::move(entry));
        }
        // The Traditional catalogue lists only what differs from the Simplified one.
        if (stem != QLatin1String("zh_Hant")) {
            for (const auto &key : keys_) {
                // Asks the file as well as the entries: a key that is present but faulty has had
                // its own error and is not called missing on top.
                if (!catalogue.entries.count(key.name) && !root.find(key.name)) {
                    diag_.keyError(file, 0, key.name, QStringLiteral("missing (en.json defines it)"));
                }
            }
        }
        // Kept even when keys were refused; the error count makes run() fail, so an incomplete
        // catalogue is not written out.
        locales_.push_back(std::move(catalogue));
    }

    QString directory_;
    Diagnostics diag_;
    std::vector<KeyDefinition> keys_;      // by name
    std::vector<LocaleCatalogue> locales_; // in stem order
};

// --- Writing C++ --------------------------------------------------------------------------------

// The body of a UTF-16 literal; everything outside printable ASCII is escaped, so the generated
// files are plain ASCII whatever the compiler's source character set.
QString literalBody(const QString &text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += QString::asprintf("\\U%08X", QChar::surrogateToUcs4(c, text[i + 1].unicode()));
            ++i;
        } else if (c == u'"' || c == u'\\' || c == u'?') {
            // Quotes and backslashes would end or alter the literal. Question marks are escaped so
            // that two in a row cannot begin a trigraph.
            out += u'\\';
            out += QChar(c);
        } else if (c == u'\n') {
            out += QStringLiteral("\\n");
        } else if (c == u'\t') {
            out += QStringLiteral("\\t");
        } else if (c < 0x20 || c == 0x7f) {
            // An octal escape ends after three digits, whatever follows. A hex escape would
            // swallow hex digits of the text itself: the character 1 followed by the digit "1" is
            // written \0011 and read back as those two.
            out += QString::asprintf("\\%03o", unsigned(c));
        } else if (c < 0x7f) {
            out += QChar(c);
        } else {
            out += QString::asprintf("\\u%04X", unsigned(c));
        }
    }
    return out;
}

// The _s suffix makes a QString without copying the characters at run time; it works in the
// generated source file because that file opens Qt::StringLiterals.
QString literal(const QString &text) {
    return QStringLiteral("u\"%1\"_s").arg(literalBody(text));
}

// Without the suffix, because chooseSelectCase takes its cases as QStringView and a plain UTF-16
// literal converts to that directly.
QString viewLiteral(const QString &text) {
    return QStringLiteral("u\"%1\"").arg(literalBody(text));
}

// The expression that composes `message`; text arguments go in unchanged, counts as plain digits.
QString expression(const Message &message, const KeyDefinition &key) {
    // Without this, an empty text would leave nothing between "return" and the semicolon.
    if (message.empty()) {
        return QStringLiteral("QString()");
    }
    QStringList parts;
    for (const auto &piece : message) {
        if (!piece.placeholder) {
            parts << literal(piece.text);
            continue;
        }
        // The iterator is used without an end check: Reader::message has let through only
        // placeholders that are parameters.
        const auto param =
            std::find_if(key.params.begin(), key.params.end(), [&](const Param &p) { return p.name == piece.text; });
        parts << (param->type == ParamType::integer ? QStringLiteral("::velmor::formatCount(%1)").arg(piece.text)
                                                    : piece.text);
    }
    // The % is QStringBuilder's operator, which joins the pieces with one allocation. "Sent
    // {count}" with an integer count becomes u"Sent "_s % ::velmor::formatCount(count).
    return parts.join(QStringLiteral(" % "));
}

QString parameterList(const KeyDefinition &key, bool definition) {
    QStringList params;
    for (const auto &param : key.params) {
        // Some bodies leave a parameter out, for instance one that the English text does not show;
        // the attribute keeps the compiler from warning about it. Declarations do not need it.
        QString text = definition ? QStringLiteral("[[maybe_unused]] ") : QString();
        text += param.type == ParamType::integer ? QStringLiteral("qint64 ") : QStringLiteral("const QString &");
        text += param.name;
        params << text;
    }
    return params.join(QStringLiteral(", "));
}

// Declarations and definitions both come from here, so they cannot drift apart. `scope` is empty
// inside a class and something like "AppLocalizationsDe::" in the source file.
QString signature(const KeyDefinition &key, const QString &scope, bool definition) {
    return QStringLiteral("QString %1%2(%3) const").arg(scope, key.name, parameterList(key, definition));
}

// A key that a message token can name: a text, or a method of no parameter or one text parameter.
bool tokenShowable(const KeyDefinition &key) {
    // A token carries a name and at most one text argument, so plurals, selects and methods with a
    // count or with several parameters stay out of the table.
    if (key.kind == Kind::text) {
        return true;
    }
    return key.kind == Kind::method &&
           (key.params.empty() || (key.params.size() == 1 && key.params[0].type == ParamType::text));
}

// Writes the inside of one method, without its braces. A text or method is a single return. A
// plural with the forms one and other on the parameter n becomes a switch over
// choosePluralForm(localeName(), n, {.one = true}) with a case for one and a default for other.
QString body(const Entry &entry, const KeyDefinition &key) {
    QString out;
    if (key.kind == Kind::text || key.kind == Kind::method) {
        return QStringLiteral("    return %1;\n").arg(expression(entry.message, key));
    }
    const Message *other = nullptr;
    if (key.kind == Kind::plural) {
        QStringList written;
        for (const auto &variant : entry.variants) {
            // "other" is not announced, because choosePluralForm takes it as given and PluralForms
            // has no member for it.
            if (variant.name != QLatin1String("other")) {
                written << QStringLiteral(".%1 = true").arg(variant.name);
            }
        }
        out += QStringLiteral("    switch (::velmor::choosePluralForm(localeName(), %1, {%2})) {\n")
                   .arg(key.selector, written.join(QStringLiteral(", ")));
        // The outer loop runs over the known forms, so the cases come out in one order whatever
        // the order in the file. A form the locale did not write gets no case, and
        // choosePluralForm does not return it.
        for (const auto &form : kPluralForms) {
            for (const auto &variant : entry.variants) {
                if (variant.name != form) {
                    continue;
                }
                if (form == QLatin1String("other")) {
                    other = &variant.message;
                } else {
                    out += QStringLiteral("    case ::velmor::PluralCategory::%1:\n        return %2;\n")
                               .arg(form, expression(variant.message, key));
                }
            }
        }
    } else {
        QStringList names;
        for (const auto &variant : entry.variants) {
            // This filter and the one in the loop below must stay the same, as the position in
            // `names` is the number that chooseSelectCase returns.
            if (variant.name != QLatin1String("other")) {
                names << viewLiteral(variant.name);
            }
        }
        out += QStringLiteral("    switch (::velmor::chooseSelectCase(%1, {%2})) {\n")
                   .arg(key.selector, names.join(QStringLiteral(", ")));
        // Counts the named cases only. With open, other, closed in the file, `names` holds open
        // and closed, which become case 0 and case 1; counting "other" as well would give closed
        // the number 2, which never comes.
        int index = 0;
        for (const auto &variant : entry.variants) {
            if (variant.name == QLatin1String("other")) {
                other = &variant.message;
            } else {
                out += QStringLiteral("    case %1:\n        return %2;\n")
                           .arg(QString::number(index++), expression(variant.message, key));
            }
        }
    }
    // Takes the category other and the -1 of chooseSelectCase alike. `other` is set by now, since
    // variants() refuses an entry without that text.
    out += QStringLiteral("    default:\n        return %1;\n    }\n").arg(expression(*other, key));
    return out;
}

QString comment(const QString &text) {
    QString shown = text.left(200);
    // The cut at 200 units may fall inside a surrogate pair; the half left over is dropped, as
    // literalBody can only write whole characters.
    if (!shown.isEmpty() && shown.back().isHighSurrogate()) {
        shown.chop(1);
    }
    // As an escaped literal: a comment cannot end in a line-continuing backslash or break a line.
    return QStringLiteral("    // \"%1\"\n").arg(literalBody(shown));
}

// Composes the generated header: the abstract class with one pure virtual method per key, then a
// class per locale. Both lists must have passed every check, because nothing is verified here.
QString header(const std::vector<KeyDefinition> &keys, const std::vector<LocaleCatalogue> &locales) {
    QString out;
    out += QStringLiteral(
        "// Generated by l10n_generator from the catalogue files; edit those, not this file.\n"
        "#pragma once\n\n"
        "#include \"l10n/app_localizations_support.h\"\n\n"
        "#include <QList>\n#include <QString>\n#include <QStringView>\n\n"
        "#include <memory>\n#include <optional>\n\n"
        "namespace velmor {\n\n"
        "// Every text the app shows, one member per catalogue key; each locale's catalogue implements\n"
        "// them all. A catalogue holds nothing but its locale name.\n"
        "class AppLocalizations {\n"
        "public:\n"
        "    virtual ~AppLocalizations() = default;\n"
        "    AppLocalizations(const AppLocalizations &) = delete;\n"
        "    AppLocalizations &operator=(const AppLocalizations &) = delete;\n\n"
        "    // \"ar\", \"de\", \"en\", \"es\", \"fr\", \"ja\", \"pl\", \"zh\" or \"zh_Hant\"; chooses the plural "
        "forms.\n"
        "    const QString &localeName() const { return localeName_; }\n\n"
        "    // The catalogue in scope (LocalizationScope); the English one, with a logged warning, when\n"
        "    // none is.\n"
        "    static std::shared_ptr<const AppLocalizations> of();\n"
        "    // The catalogue in scope, or null when none is.\n"
        "    static std::shared_ptr<const AppLocalizations> maybeOf();\n"
        "    // en, ar, de, es, fr, ja, pl, zh, zh_Hant, in this order; the first is the fallback.\n"
        "    static const QList<AppLocale> &supportedLocales();\n"
        "    // What the app roots install to load a locale's catalogue.\n"
        "    static const LocalizationsDelegate &delegate();\n\n"
        "    // The text of the key named `key` when that key is a text or a method of at most one text\n"
        "    // parameter, which gets `argument`; none for any other name. Message tokens use it.\n"
        "    std::optional<QString> messageText(QStringView key, const QString &argument = QString()) const;\n\n");
    for (const auto &key : keys) {
        out += comment(key.englishSummary);
        out += QStringLiteral("    virtual %1 = 0;\n").arg(signature(key, QString(), false));
    }
    out +=
        QStringLiteral("\nprotected:\n"
                       "    explicit AppLocalizations(QString localeName) : localeName_(std::move(localeName)) {}\n\n"
                       "private:\n"
                       "    QString localeName_;\n"
                       "};\n");
    for (const auto &locale : locales) {
        // The Traditional class derives from the Simplified one, so a key it does not list shows
        // the Simplified text. The constructor's localeName argument lets "zh_Hant" travel through
        // that base class up to AppLocalizations.
        const bool traditional = locale.stem == QLatin1String("zh_Hant");
        const QString base = traditional ? classNameOf(QStringLiteral("zh")) : QStringLiteral("AppLocalizations");
        out += QStringLiteral(
                   "\nclass %1 : public %2 {\npublic:\n    explicit %1(QString localeName = QStringLiteral(\"%3\"));\n")
                   .arg(locale.className, base, locale.stem);
        for (const auto &key : keys) {
            // Declares just what the locale wrote. The other locales have been checked to hold
            // every key, so no class is left abstract.
            if (locale.entries.count(key.name)) {
                out += QStringLiteral("    %1 override;\n").arg(signature(key, QString(), false));
            }
        }
        out += QStringLiteral("};\n");
    }
    out += QStringLiteral("\n} // namespace velmor\n");
    return out;
}

// Composes the generated source: the table behind messageText, then each locale's constructor and
// methods. It declares nothing itself, so whatever it defines must have been declared by header()
// from the same two lists.
QString source(const std::vector<KeyDefinition> &keys, const std::vector<LocaleCatalogue> &locales) {
    QString out;
    out += QStringLiteral("// Generated by l10n_generator from the catalogue files; edit those, not this file.\n"
                          "#include \"l10n/app_localizations.h\"\n\n"
                          "#include <QStringBuilder>\n\n"
                          "#include <algorithm>\n#include <array>\n\n"
                          "namespace velmor {\n\n"
                          "using namespace Qt::StringLiterals;\n\n"
                          "namespace {\n\n"
                          "struct MessageKey {\n"
                          "    QStringView key;\n"
                          "    QString (*text)(const AppLocalizations &catalogue, const QString &argument);\n"
                          "};\n\n"
                          "// By name, for the binary search below.\n");
    // One row per key a token can name, such as greeting with a lambda that returns c.greeting(a).
    // The rows follow the order of `keys`, and the generated binary search finds names only if
    // that order is by name.
    QStringList rows;
    for (const auto &key : keys) {
        if (tokenShowable(key)) {
            rows << QStringLiteral("    {u\"%1\", [](const AppLocalizations &c, [[maybe_unused]] const QString &a) { "
                                   "return c.%1(%2); }},\n")
                        .arg(key.name, key.params.empty() ? QString() : QStringLiteral("a"));
        }
    }
    // The array's size is written out, so it has to come from the rows that passed the filter and
    // not from the number of keys.
    out += QStringLiteral("const std::array<MessageKey, %1> kMessageKeys{{\n").arg(rows.size());
    out += rows.join(QString());
    out += QStringLiteral(
        "}};\n\n"
        "} // namespace\n\n"
        "std::optional<QString> AppLocalizations::messageText(QStringView key, const QString &argument) const {\n"
        "    const auto it = std::lower_bound(kMessageKeys.begin(), kMessageKeys.end(), key,\n"
        "                                     [](const MessageKey &entry, QStringView name) { return entry.key < name; "
        "});\n"
        "    if (it == kMessageKeys.end() || it->key != key) {\n"
        "        return std::nullopt;\n"
        "    }\n"
        "    return it->text(*this, argument);\n"
        "}\n");
    for (const auto &locale : locales) {
        const bool traditional = locale.stem == QLatin1String("zh_Hant");
        // The same choice of base class as in header(); if they differed, the constructor written
        // here would name a class that is not the direct base.
        const QString base = traditional ? classNameOf(QStringLiteral("zh")) : QStringLiteral("AppLocalizations");
        out += QStringLiteral("\n// --- %1\n\n%2::%2(QString localeName) : %3(std::move(localeName)) {}\n")
                   .arg(locale.stem, locale.className, base);
        for (const auto &key : keys) {
            const auto entry = locale.entries.find(key.name);
            // Possible for zh_Hant, whose class did not declare the method either and inherits it.
            if (entry == locale.entries.end()) {
                continue;
            }
            // The body holds translated text. It goes in together with the signature by one arg()
            // call, so a "%1" or "%2" inside a translation stays as it is.
            out += QStringLiteral("\n%1 {\n%2}\n")
                       .arg(signature(key, locale.className + QStringLiteral("::"), true), body(entry->second, key));
        }
    }
    out += QStringLiteral("\n} // namespace velmor\n");
    return out;
}

bool write(const QString &path, const QString &text) {
    QFile file(path);
    // Opened without the text flag, so line ends stay "\n" on every platform. The file is
    // rewritten on each run, even when its content has not changed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0) {
        std::fprintf(stderr, "%s: error: cannot write: %s\n", path.toUtf8().constData(),
                     file.errorString().toUtf8().constData());
        return false;
    }
    return true;
}

} // namespace

// The catalogue folder and each of its direct subfolders hold one complete group of keys in the
// nine locales; the groups together make the one catalogue, and a key may live in one group only.
class CatalogueSet {
public:
    // Reads the folders one by one, each with a Reader of its own, and merges the results. The
    // main folder comes first and the subfolders follow by name, so errors and the claim to a key
    // come in the same order on every run.
    bool run(const QString &directory) {
        QStringList folders{directory};
        const QDir root(directory);
        for (const auto &sub : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            folders << root.filePath(sub);
        }
        bool ok = true;
        std::map<QString, QString> homeOfKey; // key -> the en.json that defines it
        for (const auto &folder : folders) {
            Reader reader(folder);
            if (!reader.run()) {
                // The next folder is still read, so the faults of all groups come out in one
                // build; nothing of this folder is merged.
                ok = false;
                continue;
            }
            const QString english = QDir(folder).filePath(QStringLiteral("en.json"));
            for (const auto &key : reader.keys()) {
                // Duplicates within one en.json were refused by the JSON reader; this finds the
                // same key in two folders. emplace leaves the first owner in place, so the message
                // can name the file that already defines it.
                const auto [it, inserted] = homeOfKey.emplace(key.name, english);
                if (!inserted) {
                    diag_.keyError(english, 0, key.name, QStringLiteral("already defined in %1").arg(it->second));
                    ok = false;
                    continue;
                }
                keys_.push_back(key);
            }
            for (const auto &locale : reader.locales()) {
                // Catalogues are matched by their stem. The first folder read without faults puts
                // all nine in stem order, and later folders add their entries to them, so the
                // order the generated classes need is kept.
                auto existing = std::find_if(locales_.begin(), locales_.end(),
                                             [&](const LocaleCatalogue &c) { return c.stem == locale.stem; });
                if (existing == locales_.end()) {
                    locales_.push_back(locale);
                } else {
                    // insert leaves an existing entry alone. That decides nothing in the output,
                    // since a key found twice has already failed the run.
                    existing->entries.insert(locale.entries.begin(), locale.entries.end());
                }
            }
        }
        // Each folder's keys were sorted on their own; after merging they need sorting again,
        // because the generated messageText searches its table by halving.
        std::sort(keys_.begin(), keys_.end(),
                  [](const KeyDefinition &a, const KeyDefinition &b) { return a.name < b.name; });
        return ok && diag_.count() == 0;
    }

    const std::vector<KeyDefinition> &keys() const { return keys_; }
    const std::vector<LocaleCatalogue> &locales() const { return locales_; }

private:
    Diagnostics diag_;
    std::vector<KeyDefinition> keys_;
    // The entries come from all folders, while `file` in each element still names the first
    // folder's catalogue.
    std::vector<LocaleCatalogue> locales_; // in stem order
};

// Exits with 2 for a wrong call, 1 for faulty catalogues or an output that cannot be written, and
// 0 on success, which is how the build learns of a failure.
int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: l10n_generator <catalogue dir> <output dir>\n");
        return 2;
    }
    const QString catalogues = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    CatalogueSet reader;
    // Everything is read and checked before the first write, so faulty catalogues leave the files
    // of an earlier run untouched.
    if (!reader.run(catalogues)) {
        std::fprintf(stderr, "l10n_generator: the catalogues in %s have errors; nothing was generated\n",
                     catalogues.toUtf8().constData());
        return 1;
    }
    // Creates missing parent folders too, and succeeds when the directory is already there.
    if (!QDir().mkpath(output)) {
        std::fprintf(stderr, "%s: error: cannot create the directory\n", output.toUtf8().constData());
        return 1;
    }
    const QDir dir(output);
    // The header is written first, and the source is not attempted when that fails.
    const bool ok =
        write(dir.filePath(QStringLiteral("app_localizations.h")), header(reader.keys(), reader.locales())) &&
        write(dir.filePath(QStringLiteral("app_localizations.cpp")), source(reader.keys(), reader.locales()));
    return ok ? 0 : 1;
}
