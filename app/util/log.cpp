/*
 * Builds one console line from a tag and up to three values and prints it through qDebug. The
 * overloads only gather their values into a list for one builder, and the printing ones go through
 * lineOf(), so both give the same text.
 */
#include "util/log.h"

#include <QDebug>

#include <initializer_list>

namespace velmor::log {

namespace {

constexpr qsizetype kTagWidth = 30;

QString textOf(const QVariant &value) {
    QString text;
    if (value.metaType().isValid() &&
        QMetaType::convert(value.metaType(), value.constData(), QMetaType::fromType<QString>(), &text))
        return text;
    // Maps, most lists, invalid values and custom types have no text form.
    QDebug debug(&text);
    debug.nospace().noquote();
    // A type with its own debug operator is streamed directly; otherwise the QVariant itself is
    // streamed, type name included.
    if (value.metaType().isValid() && value.metaType().hasRegisteredDebugStreamOperator())
        value.metaType().debugStream(debug, value.constData());
    else
        debug << value;
    return text;
}

QString build(const QString &tag, std::initializer_list<QVariant> values) {
    QString line = QStringLiteral("-->");
    // A tag of 4 characters gets 26 spaces. A tag longer than the width gets none and is not cut;
    // qMax keeps the count from going negative.
    line += QString(qMax<qsizetype>(0, kTagWidth - tag.size()), u' ');
    line += tag;
    for (const QVariant &value : values) {
        line += QStringLiteral(" - ");
        line += textOf(value);
    }
    return line;
}

void print(const QString &line) {
    // Without noquote() the line would be printed in quotes with its special characters escaped.
    qDebug().noquote() << line;
}

} // namespace

QString lineOf(const QString &tag) {
    return build(tag, {});
}
QString lineOf(const QString &tag, const QVariant &a) {
    return build(tag, {a});
}
QString lineOf(const QString &tag, const QVariant &a, const QVariant &b) {
    return build(tag, {a, b});
}
QString lineOf(const QString &tag, const QVariant &a, const QVariant &b, const QVariant &c) {
    return build(tag, {a, b, c});
}

void l(const QString &tag) {
    print(lineOf(tag));
}
void l(const QString &tag, const QVariant &a) {
    print(lineOf(tag, a));
}
void l(const QString &tag, const QVariant &a, const QVariant &b) {
    print(lineOf(tag, a, b));
}
void l(const QString &tag, const QVariant &a, const QVariant &b, const QVariant &c) {
    print(lineOf(tag, a, b, c));
}

} // namespace velmor::log
