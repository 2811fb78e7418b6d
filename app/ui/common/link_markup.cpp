/*
 * Splits a text with named tag pairs into plain and link pieces in one pass, and builds the plain
 * text or the list of links from them. Both of those go through the parser, so malformed markup
 * throws from either, and no partial result is returned.
 */
#include "ui/common/link_markup.h"

#include <QRegularExpression>

namespace velmor {

LinkMarkupError::LinkMarkupError(const QString &message, QString source, std::optional<qsizetype> offset)
    : FormatError(message),
      source_(std::move(source)),
      offset_(offset) {}

LinkTagError::LinkTagError(QString tag, const QString &markup)
    : std::invalid_argument((QStringLiteral("No URL for link tag in \"") + markup + QLatin1Char('"')).toStdString()),
      tag_(std::move(tag)) {}

QList<LinkMarkupSegment> parseLinkMarkup(const QString &text) {
    // \w is ASCII here (no Unicode properties), as the catalogue's tag names are.
    static const QRegularExpression tagPattern(QStringLiteral("<(/?)(\\w+)>"));
    QList<LinkMarkupSegment> segments;
    // `cursor` is the first character not yet put in a piece, and `open` the tag it lies in. "Read
    // <a>it</a>." gives "Read ", then "it" with tag "a", then ".".
    qsizetype cursor = 0;
    std::optional<QString> open;
    for (auto it = tagPattern.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const bool closing = match.capturedView(1) == QLatin1String("/");
        const QString name = match.captured(2);
        const qsizetype start = match.capturedStart();
        // An opening tag needs none open, a closing one needs its own name open. So "</a>" alone,
        // "<a><b>" and "<a>x</b>" all throw.
        if (closing != open.has_value() || (closing && name != *open)) {
            throw LinkMarkupError(QStringLiteral("Unbalanced link markup"), text, start);
        }
        // The cursor still stands at the end of the opening tag, so nothing lies between the two,
        // as in "<a></a>".
        if (closing && cursor == start) {
            throw LinkMarkupError(QStringLiteral("Empty <%1> link").arg(name), text, start);
        }
        // Skipped when a tag starts right at the cursor, so no empty piece is made.
        if (cursor < start) {
            segments.append({text.mid(cursor, start - cursor), open});
        }
        open = closing ? std::nullopt : std::optional<QString>(name);
        cursor = match.capturedEnd();
    }
    if (open) {
        throw LinkMarkupError(QStringLiteral("Unclosed <%1> link").arg(*open), text, std::nullopt);
    }
    // No tag is open any more, so the rest is plain text.
    if (cursor < text.size()) {
        segments.append({text.mid(cursor), std::nullopt});
    }
    return segments;
}

QString stripLinkMarkup(const QString &text) {
    QString plain;
    for (const LinkMarkupSegment &segment : parseLinkMarkup(text)) {
        plain += segment.text;
    }
    return plain;
}

LinkedTextContent linkedTextContent(const QString &markup, const QHash<QString, QString> &links) {
    LinkedTextContent content;
    for (const LinkMarkupSegment &segment : parseLinkMarkup(markup)) {
        content.text += segment.text;
        if (!segment.tag) {
            continue;
        }
        // Throws on the first tag without a URL; entries of `links` that the text does not use are
        // ignored.
        const auto url = links.constFind(*segment.tag);
        if (url == links.constEnd()) {
            throw LinkTagError(*segment.tag, markup);
        }
        content.links.append({segment.text, *url});
    }
    return content;
}

} // namespace velmor
