#include "analytics/scrubbing.h"

#include "runtime/sanitize.h"

#include <QAssociativeIterable>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSequentialIterable>
#include <QStringDecoder>
#include <QStringList>
#include <QVariantHash>
#include <QVariantList>

namespace velmor {

namespace {

using runtime::log::isSensitiveKey;
using runtime::log::sanitize;

const QString kMasked = QStringLiteral("***");

QVariant scrub(const QVariant &value);

QVariant scrubEntry(const QString &key, const QVariant &value) {
    return isSensitiveKey(key) ? QVariant(kMasked) : scrub(value);
}

QVariantMap scrubMap(const QVariantMap &map) {
    QVariantMap out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        out.insert(it.key(), scrubEntry(it.key(), it.value()));
    return out;
}

QVariant scrub(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::QString:
        return sanitize(value.toString());
    case QMetaType::QByteArray: {
        // Bytes that are text get cleaned like text; binary data has no text to clean.
        const QByteArray bytes = value.toByteArray();
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder(bytes);
        return decoder.hasError() ? value : QVariant(sanitize(text).toUtf8());
    }
    case QMetaType::QVariantMap:
        return scrubMap(value.toMap());
    case QMetaType::QVariantHash: {
        const QVariantHash hash = value.toHash();
        QVariantHash out;
        for (auto it = hash.cbegin(); it != hash.cend(); ++it)
            out.insert(it.key(), scrubEntry(it.key(), it.value()));
        return out;
    }
    case QMetaType::QStringList: {
        QStringList out;
        for (const QString &item : value.toStringList())
            out << sanitize(item);
        return out;
    }
    case QMetaType::QVariantList: {
        QVariantList out;
        for (const QVariant &item : value.toList())
            out << scrub(item);
        return out;
    }
    // Decoded backend bodies are JSON values: clean them as the maps, lists and texts they hold.
    case QMetaType::QJsonObject:
        return scrubMap(value.toJsonObject().toVariantMap());
    case QMetaType::QJsonArray:
        return scrub(value.toJsonArray().toVariantList());
    case QMetaType::QJsonValue:
        return scrub(value.toJsonValue().toVariant());
    case QMetaType::QJsonDocument: {
        const QJsonDocument document = value.toJsonDocument();
        return document.isArray() ? scrub(document.array().toVariantList())
                                  : scrubMap(document.object().toVariantMap());
    }
    default:
        break;
    }
    // Other containers (QMap<QString, int>, QList<QUrl>, ...) are walked through their views.
    if (value.canConvert<QAssociativeIterable>()) {
        const QAssociativeIterable iterable = value.value<QAssociativeIterable>();
        QVariantMap out;
        for (auto it = iterable.begin(); it != iterable.end(); ++it) {
            const QString key = it.key().toString();
            out.insert(key, scrubEntry(key, it.value()));
        }
        return out;
    }
    if (value.canConvert<QSequentialIterable>()) {
        QVariantList out;
        for (const QVariant &item : value.value<QSequentialIterable>())
            out << scrub(item);
        return out;
    }
    return value;
}

} // namespace

std::optional<CrashBreadcrumb> scrubBreadcrumb(std::optional<CrashBreadcrumb> breadcrumb) {
    if (!breadcrumb)
        return std::nullopt;
    breadcrumb->message = sanitize(breadcrumb->message);
    breadcrumb->data = scrubMap(breadcrumb->data);
    return breadcrumb;
}

CrashEvent scrubEvent(CrashEvent event) {
    for (CrashException &exception : event.exceptions) {
        if (exception.value)
            exception.value = sanitize(*exception.value);
    }
    if (event.message)
        event.message = sanitize(*event.message);
    for (CrashBreadcrumb &breadcrumb : event.breadcrumbs)
        breadcrumb = *scrubBreadcrumb(std::move(breadcrumb));
    for (auto it = event.tags.begin(); it != event.tags.end(); ++it)
        it.value() = isSensitiveKey(it.key()) ? kMasked : sanitize(it.value());
    event.extra = scrubMap(event.extra);
    return event;
}

} // namespace velmor
