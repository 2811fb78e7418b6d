/*
 * Groups a flat server list into a sorted tree of countries, cities and servers. Each server's
 * label is parsed into a country and a city, whose slugs select or create mutable buckets, and the
 * server is appended as a leaf below them. Once the whole list is in, the buckets are sorted level
 * by level and converted into immutable nodes. Countries and cities merge by slug, while servers
 * are not merged.
 */
#include "repository/models/location_tree_builder.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace velmor {

namespace {

const QString kUnknown = QStringLiteral("Unknown");
const QString kServer = QStringLiteral("Server");

QString normalize(const std::optional<QString> &text) {
    return text ? collapsedWhiteSpace(*text) : QString();
}

// Looks up the whole locName exactly as given, so case and any prefix count.
std::optional<QString> legacyCountryOf(const std::optional<QString> &locName) {
    if (!locName)
        return std::nullopt;
    const auto found = legacyServerCountries().constFind(*locName);
    if (found == legacyServerCountries().constEnd())
        return std::nullopt;
    return *found;
}

// Folds from left to right and keeps the first text that is set. A text that is set but empty also
// wins, so later candidates are not tried.
template<typename... Texts>
std::optional<QString> firstPresent(const Texts &...texts) {
    std::optional<QString> result;
    ((result = result ? result : texts), ...);
    return result;
}

struct ParsedLocation {
    QString country;
    QString city;
};

// Tries a spaced dash first, then a trailing number, then takes the whole text as the country.
// "Germany - Berlin" gives Germany and Berlin, "United States 01" gives United States and "Server
// 1", and "Japan" gives Japan and "Server".
ParsedLocation parseServer(const ServerLocation &server) {
    const QString text =
        normalize(firstPresent(server.locLabel, legacyCountryOf(server.locName), server.locName, server.hostName)
                      .value_or(kUnknown));
    // The dash needs white space on both sides, so "Guinea-Bissau" stays whole. Only the first
    // match splits: "A - B - C" gives the city "B - C".
    static const QRegularExpression separator(QStringLiteral("\\s+[-\u2013\u2014]\\s+"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch split = separator.match(text);
    if (split.hasMatch()) {
        const QString country = normalize(text.left(split.capturedStart()));
        const QString city = normalize(text.mid(split.capturedEnd()));
        return {country.isEmpty() ? kUnknown : country, city.isEmpty() ? kServer : city};
    }
    // The digits are spelled [0-9] because the Unicode option widens \d to the digits of other
    // scripts. White space must precede them, so "wguk01" is not split.
    static const QRegularExpression numbered(QStringLiteral("^(.+?)\\s+([0-9]+)$"),
                                             QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch name = numbered.match(text);
    if (name.hasMatch()) {
        const QString country = normalize(name.captured(1));
        // Leading zeros dropped as text: a run too long for an integer must not fail.
        QString digits = name.captured(2);
        // Stops at one digit, so "007" becomes "7" and "00" becomes "0" rather than nothing.
        while (digits.size() > 1 && digits.startsWith(QLatin1Char('0')))
            digits.remove(0, 1);
        return {country.isEmpty() ? kUnknown : country, kServer + QLatin1Char(' ') + digits};
    }
    if (text.isEmpty())
        return {kUnknown, kServer};
    return {text, kServer};
}

// The table's name comes first here, unlike when parsing.
QString serverDisplayName(const ServerLocation &server) {
    // The result only orders the leaf among its siblings, since the finished node carries no
    // label. A server with locName "wgjp01" and label "Tokyo 3" sorts as "Japan".
    const QString name =
        normalize(firstPresent(legacyCountryOf(server.locName), server.locLabel, server.locName, server.hostName)
                      .value_or(kUnknown));
    return name.isEmpty() ? kUnknown : name;
}

// Prefers locName and uses the label last, so rewording a label leaves the id alone while either
// of the other names is set.
QString serverId(const ServerLocation &server) {
    const QString source = normalize(firstPresent(server.locName, server.hostName, server.locLabel));
    if (source.isEmpty())
        return QStringLiteral("server:unknown");
    return QStringLiteral("server:") + LocationTreeBuilder::stableKey(source);
}

// A label as the natural order reads it, worked out once per label rather than per comparison.
struct NaturalKey {
    // The whole label in lower case, which decides when prefix and number cannot.
    QString lower;
    bool numbered = false;
    QString prefix;    // before the trailing digits, trimmed
    qint64 number = 0; // the trailing digits; 0 when too long to read
};

// "Server 10" gives the prefix "server" and the number 10; "Berlin" stays unnumbered.
NaturalKey naturalKey(const QString &label) {
    NaturalKey key;
    key.lower = label.toLower();
    qsizetype start = key.lower.size();
    while (start > 0 && key.lower[start - 1] >= QLatin1Char('0') && key.lower[start - 1] <= QLatin1Char('9'))
        --start;
    if (start < key.lower.size()) {
        key.numbered = true;
        key.prefix = key.lower.left(start).trimmed();
        bool ok = false;
        key.number = QStringView(key.lower).mid(start).toLongLong(&ok);
        if (!ok)
            key.number = 0;
    }
    return key;
}

// Numbers are compared only when both labels end in digits and share a prefix, which puts "Server
// 2" before "Server 10".
int compareKeys(const NaturalKey &a, const NaturalKey &b) {
    if (a.numbered && b.numbered) {
        const int prefix = QString::compare(a.prefix, b.prefix);
        if (prefix != 0)
            return prefix < 0 ? -1 : 1;
        if (a.number != b.number)
            return a.number < b.number ? -1 : 1;
    }
    // Also separates equal numbers written differently: "server 01" sorts before "server 1".
    const int whole = QString::compare(a.lower, b.lower);
    return whole < 0 ? -1 : whole > 0 ? 1 : 0;
}

// A node under construction. childByKey maps a slug to an index in children rather than to a
// pointer, because a growing vector may move its elements. Sorting children makes those indexes
// stale.
struct Bucket {
    QString id;
    QString label;
    NaturalKey order;
    std::vector<Bucket> children;
    QHash<QString, std::size_t> childByKey;
};

// The id breaks ties between equal labels, so their order does not depend on the order of the
// input unless the ids match too.
bool bucketLess(const Bucket &a, const Bucket &b) {
    const int order = compareKeys(a.order, b.order);
    if (order != 0)
        return order < 0;
    return a.id < b.id;
}

// Sorts the bucket's children in place, so it must run after the last findOrAdd on them.
LocationNode toNode(Bucket &bucket, int depth) {
    std::stable_sort(bucket.children.begin(), bucket.children.end(), bucketLess);
    std::vector<LocationNode> children;
    children.reserve(bucket.children.size());
    for (Bucket &child : bucket.children)
        children.push_back(toNode(child, depth + 1));
    const NodeType type = depth == 0 ? NodeType::country : depth == 1 ? NodeType::city : NodeType::server;
    return LocationNode(bucket.id, type, std::move(children));
}

// The first label seen for a slug is kept: "GERMANY" after "Germany" lands in the same bucket
// without renaming it. The returned reference holds only until the vector grows again.
Bucket &findOrAdd(std::vector<Bucket> &buckets, QHash<QString, std::size_t> &byKey, const QString &key,
                  const QString &id, const QString &label) {
    const auto found = byKey.constFind(key);
    if (found != byKey.constEnd())
        return buckets[*found];
    // Taken before push_back, when the size equals the new element's index.
    byKey.insert(key, buckets.size());
    buckets.push_back(Bucket{id, label, naturalKey(label), {}, {}});
    return buckets.back();
}

} // namespace

// Each run of other characters becomes one hyphen, accented letters included: "United Kingdom
// (London)" gives "united-kingdom-london", and "São Paulo" gives "s-o-paulo".
QString LocationTreeBuilder::stableKey(const QString &text) {
    const QString lower = normalize(text).toLower();
    QString key;
    key.reserve(lower.size());
    for (const QChar c : lower) {
        const char16_t u = c.unicode();
        if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9'))
            key.append(c);
        else if (!key.endsWith(QLatin1Char('-')))
            key.append(QLatin1Char('-'));
    }
    // Runs are already collapsed, so at most one hyphen can stand at either end.
    if (key.startsWith(QLatin1Char('-')))
        key.remove(0, 1);
    if (key.endsWith(QLatin1Char('-')))
        key.chop(1);
    return key.isEmpty() ? QStringLiteral("unknown") : key;
}

int LocationTreeBuilder::compareNatural(const QString &a, const QString &b) {
    return compareKeys(naturalKey(a), naturalKey(b));
}

std::vector<LocationNode> LocationTreeBuilder::build(const QList<ServerLocationPtr> &servers) const {
    std::vector<Bucket> countries;
    QHash<QString, std::size_t> countryByKey;
    for (const ServerLocationPtr &server : servers) {
        if (!server)
            continue;
        const ParsedLocation parsed = parseServer(*server);
        const QString countryKey = stableKey(parsed.country);
        const QString cityKey = stableKey(parsed.city);
        // This reference stays valid for the rest of the pass, because only the country's own
        // children grow below.
        Bucket &country =
            findOrAdd(countries, countryByKey, countryKey, QStringLiteral("country:") + countryKey, parsed.country);
        // The city id includes the country slug, so "Server 1" in two countries gives two
        // different ids.
        Bucket &city = findOrAdd(country.children, country.childByKey, cityKey,
                                 QStringLiteral("city:%1:%2").arg(countryKey, cityKey), parsed.city);
        const QString label = serverDisplayName(*server);
        // No lookup here: two servers with the same id both stay in the tree.
        city.children.push_back(Bucket{serverId(*server), label, naturalKey(label), {}, {}});
    }
    // toNode sorts only what lies beneath a bucket, so the top level is sorted here.
    std::stable_sort(countries.begin(), countries.end(), bucketLess);
    std::vector<LocationNode> tree;
    tree.reserve(countries.size());
    for (Bucket &country : countries)
        tree.push_back(toNode(country, 0));
    return tree;
}

} // namespace velmor
