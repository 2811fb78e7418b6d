#pragma once

#include <QString>
#include <QVariant>

namespace velmor::log {

// One debug-console line: "-->", the tag right-aligned to 30 characters, then " - " and the
// text of each value given. Never sent anywhere; the console sanitizer cleans it on the way out.
void l(const QString &tag);
void l(const QString &tag, const QVariant &a);
void l(const QString &tag, const QVariant &a, const QVariant &b);
void l(const QString &tag, const QVariant &a, const QVariant &b, const QVariant &c);

// The text that l() prints for the same arguments.
QString lineOf(const QString &tag);
QString lineOf(const QString &tag, const QVariant &a);
QString lineOf(const QString &tag, const QVariant &a, const QVariant &b);
QString lineOf(const QString &tag, const QVariant &a, const QVariant &b, const QVariant &c);

} // namespace velmor::log
