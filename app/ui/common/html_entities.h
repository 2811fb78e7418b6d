#pragma once

#include <QString>
#include <QStringView>

namespace velmor {

// Decodes the character references of `text` as an HTML document's text content does: named
// references of the HTML5 set (the longest known name wins, so "&notit;" is "¬it;"; the few
// legacy names also without ";"), decimal and hexadecimal references with or without ";".
// A reference to U+0000, a surrogate or a value past U+10FFFF gives U+FFFD; 0x80-0x9F map as
// Windows-1252. Anything that is no reference stays as it is. The result is plain text and is
// never to be read as markup again.
QString decodeHtmlEntities(QStringView text);

// How many names the HTML5 set has (with and without ";").
int htmlEntityCount();

} // namespace velmor
