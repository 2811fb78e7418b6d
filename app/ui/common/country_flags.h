#pragma once

#include "config/app_environment.h"

#include <QHash>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace velmor {

// Where the system's flag pictures are (Debian's iso-flags-svg).
inline constexpr const char *kSystemFlagDirectory = "/usr/share/iso-flags-svg/country-4x3";

// The 36 country codes with a built-in picture; the United Kingdom's is "uk".
const QStringList &builtInFlagCodes();

// The built-in code for a country code (any letter case; "gb" reads "uk"); none for the rest.
std::optional<QString> builtInFlagCode(const QString &countryCode);

// The picture file of a country code under `directory`, when the code is one of the built-in
// ones (the file of "uk" is "gb.svg"); none otherwise. Whether the file exists is not checked.
std::optional<QString> flagAssetPath(const QString &countryCode, const QString &directory = kSystemFlagDirectory);

// An icon address that may be fetched: trimmed, a leading "http://" made "https://", https on
// the service's own site domain (or a subdomain), a path ending in .png, .jpg, .jpeg or .webp.
// None for anything else.
std::optional<QUrl> sanitizeIconUri(const std::optional<QString> &text,
                                    const BuildValues &values = BuildValues::compiled());

// What a country flag shows: a remote icon, a built-in picture, or the fallback icon.
struct FlagSource {
    enum class Kind { remoteIcon, builtIn, fallback };
    Kind kind = Kind::fallback;
    QUrl iconUri;     // remoteIcon
    QString flagCode; // builtIn: one of builtInFlagCodes()

    friend bool operator==(const FlagSource &, const FlagSource &) = default;
};

// The icon address when it passes sanitizeIconUri; else the built-in picture of the country
// code, or, only when there is no country code, of the legacy location table's code for the
// location id; else the fallback. A country code without a picture gives the fallback.
FlagSource countryFlagSource(const QString &locationId, const std::optional<QString> &iconUrl,
                             const std::optional<QString> &countryCode,
                             const BuildValues &values = BuildValues::compiled());

// The built-in pictures, each drawn once per size and kept. A picture that is missing or does
// not read gives a null image (the caller shows the fallback icon). UI thread only.
class FlagImages {
public:
    explicit FlagImages(QString directory = QString::fromLatin1(kSystemFlagDirectory));

    // The flag of a built-in code filling `pixelSize` (cropped evenly where the shapes differ).
    QImage image(const QString &flagCode, QSize pixelSize);
    // Pictures drawn so far.
    int renderedCount() const { return rendered_; }

    static FlagImages &shared();

private:
    QString directory_;
    QHash<QString, QImage> images_;
    int rendered_ = 0;
};

} // namespace velmor
