#pragma once

#include "util/json_errors.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

namespace velmor {

// One piece of parsed link markup: its characters (tags removed) and, for a link, the tag's name.
struct LinkMarkupSegment {
    QString text;
    std::optional<QString> tag;

    friend bool operator==(const LinkMarkupSegment &, const LinkMarkupSegment &) = default;
};

// Markup that does not parse: the message, the whole text and, except for an unclosed tag, the
// offset of the offending tag (UTF-16 code units). A programming error: the catalogue's texts
// are well formed in every language.
class LinkMarkupError : public FormatError {
public:
    LinkMarkupError(const QString &message, QString source, std::optional<qsizetype> offset);
    QString message() const { return QString::fromUtf8(what()); }
    const QString &source() const { return source_; }
    const std::optional<qsizetype> &offset() const { return offset_; }

private:
    QString source_;
    std::optional<qsizetype> offset_;
};

// Splits a text whose links are marked as tag pairs ("Read the <terms>terms</terms>.") into
// plain and link pieces, in text order. Tags are "<name>" and "</name>" with a name of ASCII
// letters, digits and "_"; anything else ("<a b>", "< a>") is text. Links do not nest. Throws
// LinkMarkupError.
QList<LinkMarkupSegment> parseLinkMarkup(const QString &text);

// The text with the tags removed: the pieces of parseLinkMarkup joined.
QString stripLinkMarkup(const QString &text);

// A link tag that the screen gave no URL for: named "tag", with the tag as the invalid value.
class LinkTagError : public std::invalid_argument {
public:
    LinkTagError(QString tag, const QString &markup);
    QString name() const { return QStringLiteral("tag"); }
    const QString &invalidValue() const { return tag_; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    QString tag_;
};

// One link of a linked text: its label and the URL text the screen gave for its tag.
struct LinkTarget {
    QString label;
    QString url;

    friend bool operator==(const LinkTarget &, const LinkTarget &) = default;
};

// What a linked text shows: the plain text (links included as words) and one link per link
// piece, in text order; a tag used twice gives two links. Throws LinkMarkupError, and
// LinkTagError for a tag without an entry in `links`.
struct LinkedTextContent {
    QString text;
    QList<LinkTarget> links;
};
LinkedTextContent linkedTextContent(const QString &markup, const QHash<QString, QString> &links);

} // namespace velmor
