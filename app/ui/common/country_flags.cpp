/*
 * Decides which flag a location gets and renders the built-in ones from SVG files.
 * countryFlagSource tries the icon address first, then the country code, then the fallback, and
 * its result tells the widget what to draw. For a built-in flag, FlagImages turns the code into a
 * file path and keeps the rendered image under code and pixel size. All code lookups go through
 * builtInFlagCode, so the spelling rules live in one place.
 */
#include "ui/common/country_flags.h"

#include "repository/models/server_location.h"

#include <QPainter>
#include <QSvgRenderer>

namespace velmor {

// Built on the first call and kept for the program's life, so the returned reference stays valid.
const QStringList &builtInFlagCodes() {
    static const QStringList codes{
        QStringLiteral("ae"), QStringLiteral("at"), QStringLiteral("au"), QStringLiteral("be"), QStringLiteral("bg"),
        QStringLiteral("br"), QStringLiteral("ca"), QStringLiteral("ch"), QStringLiteral("cz"), QStringLiteral("de"),
        QStringLiteral("dk"), QStringLiteral("es"), QStringLiteral("fi"), QStringLiteral("fr"), QStringLiteral("hk"),
        QStringLiteral("hu"), QStringLiteral("ie"), QStringLiteral("in"), QStringLiteral("is"), QStringLiteral("it"),
        QStringLiteral("jp"), QStringLiteral("kr"), QStringLiteral("my"), QStringLiteral("nl"), QStringLiteral("no"),
        QStringLiteral("nz"), QStringLiteral("pl"), QStringLiteral("ro"), QStringLiteral("rs"), QStringLiteral("se"),
        QStringLiteral("sg"), QStringLiteral("sk"), QStringLiteral("tr"), QStringLiteral("uk"), QStringLiteral("us"),
        QStringLiteral("za"),
    };
    return codes;
}

std::optional<QString> builtInFlagCode(const QString &countryCode) {
    // "GB" becomes "gb" and then "uk", while "UK" only needs lowering; both end as the same code.
    QString code = countryCode.toLower();
    if (code == QLatin1String("gb")) {
        code = QStringLiteral("uk");
    }
    if (!builtInFlagCodes().contains(code)) {
        return std::nullopt;
    }
    return code;
}

std::optional<QString> flagAssetPath(const QString &countryCode, const QString &directory) {
    const auto code = builtInFlagCode(countryCode);
    if (!code) {
        return std::nullopt;
    }
    // The system's set names the United Kingdom by its ISO code.
    const QString file = *code == QLatin1String("uk") ? QStringLiteral("gb") : *code;
    return directory + QLatin1Char('/') + file + QStringLiteral(".svg");
}

std::optional<QUrl> sanitizeIconUri(const std::optional<QString> &text, const BuildValues &values) {
    if (!text) {
        return std::nullopt;
    }
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    // Only the lower-case form is upgraded; "HTTP://" stays http and is refused below.
    if (trimmed.startsWith(QLatin1String("http://"))) {
        trimmed.replace(0, 7, QStringLiteral("https://"));
    }
    // Strict parsing rejects a malformed address instead of repairing it, so the checks below
    // judge the text as it was given.
    const QUrl uri(trimmed, QUrl::StrictMode);
    if (!uri.isValid() || uri.scheme().toLower() != QLatin1String("https")) {
        return std::nullopt;
    }
    if (!AppEnvironment::isAllowedHost(uri.host(), values)) {
        return std::nullopt;
    }
    // The path leaves out the query and fragment: "/de.png?v=2" passes, "/de?f=.png" does not.
    // Only this copy is lowered; the address returned keeps its letter case and query.
    const QString path = uri.path().toLower();
    for (const char *extension : {".png", ".jpg", ".jpeg", ".webp"}) {
        if (path.endsWith(QLatin1String(extension))) {
            return uri;
        }
    }
    return std::nullopt;
}

FlagSource countryFlagSource(const QString &locationId, const std::optional<QString> &iconUrl,
                             const std::optional<QString> &countryCode, const BuildValues &values) {
    if (const auto icon = sanitizeIconUri(iconUrl, values)) {
        return {FlagSource::Kind::remoteIcon, *icon, {}};
    }
    // An empty code that is present still counts as a code: it skips the legacy table, matches no
    // picture and ends in the fallback.
    std::optional<QString> code = countryCode;
    if (!code) {
        // The legacy table only stands in for a code that is missing, never for one without a picture.
        if (const auto legacy = serverCountryCodes().constFind(locationId); legacy != serverCountryCodes().constEnd()) {
            code = *legacy;
        }
    }
    if (code) {
        if (const auto builtIn = builtInFlagCode(*code)) {
            return {FlagSource::Kind::builtIn, {}, *builtIn};
        }
    }
    return {};
}

FlagImages::FlagImages(QString directory) : directory_(std::move(directory)) {}

QImage FlagImages::image(const QString &flagCode, QSize pixelSize) {
    const auto code = builtInFlagCode(flagCode);
    // A size with a zero or negative side is refused before the cache, so it leaves no entry
    // behind.
    if (!code || pixelSize.isEmpty()) {
        return {};
    }
    // The key uses the normalised code, so "GB" and "uk" at 80 by 60 share the entry "uk@80x60".
    const QString key = *code + QLatin1Char('@') + QString::number(pixelSize.width()) + QLatin1Char('x') +
                        QString::number(pixelSize.height());
    if (const auto it = images_.constFind(key); it != images_.constEnd()) {
        return *it;
    }
    QImage picture;
    const auto path = flagAssetPath(*code, directory_);
    QSvgRenderer renderer;
    if (path && renderer.load(*path) && renderer.isValid()) {
        picture = QImage(pixelSize, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised memory, so it must be cleared before drawing; areas the
        // SVG leaves bare stay transparent.
        picture.fill(Qt::transparent);
        const QSizeF natural =
            renderer.viewBoxF().size().isEmpty() ? QSizeF(renderer.defaultSize()) : renderer.viewBoxF().size();
        // Expanding covers the whole picture and lets the excess fall outside it. A 640 by 480
        // drawing in a 60 by 60 picture becomes 80 by 60 with its origin at x = -10, losing 10
        // pixels on each side.
        QSizeF target = natural.scaled(QSizeF(pixelSize), Qt::KeepAspectRatioByExpanding);
        if (target.isEmpty()) {
            target = QSizeF(pixelSize);
        }
        const QPointF origin((pixelSize.width() - target.width()) / 2, (pixelSize.height() - target.height()) / 2);
        // The painter ends with this block, before the image is stored and returned; an image
        // should not be shared while it is being painted on.
        QPainter painter(&picture);
        renderer.render(&painter, QRectF(origin, target));
        ++rendered_;
    }
    // A missing picture is remembered too: the file is not looked for again.
    images_.insert(key, picture);
    return picture;
}

// Created on first use with the default directory, so flags drawn through it share one cache.
FlagImages &FlagImages::shared() {
    static FlagImages images;
    return images;
}

} // namespace velmor
