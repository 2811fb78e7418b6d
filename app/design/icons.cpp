/*
 * Draws icons as glyphs of installed fonts, as pixmaps, as a scalable QIcon or as an outline path.
 * The public functions that draw ask drawsGlyph first and return an empty result when it says no;
 * glyphImage itself checks nothing. Pixmaps and GlyphIconEngine share glyphImage, which works in
 * device pixels, and the device pixel ratio is attached to the result afterwards. glyphPath goes
 * another way, taking the outline from the raw font and fitting it into a box.
 */
#include "design/icons.h"

#include "design/colors.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QRawFont>

#include <QTransform>

#include <algorithm>
#include <mutex>

namespace velmor::design {

namespace {

// Compared exactly, case included, with the installed families and with the name of the font that
// was loaded, so a different spelling makes the icons come out empty.
const QString kIconFamily = QStringLiteral("Material Icons");
const QString kBrandFamily = QStringLiteral("forkawesome");

QFont glyphFont(const QString &family, int pixelSize) {
    QFont font(family);
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::NoFontMerging); // another font's glyph is never an icon
    return font;
}

// Whether `family` is installed and draws `code` itself. Families do not come and go while the
// application runs, so the answer is kept.
bool drawsGlyph(const QString &family, char16_t code) {
    // Guards the map below, which is shared by callers on any thread. Only the family's presence
    // is cached; the glyph itself is looked up on every call.
    static std::mutex mutex;
    static QHash<QString, bool> installed;
    bool present = false;
    {
        std::lock_guard lock(mutex);
        auto it = installed.constFind(family);
        if (it == installed.constEnd()) {
            it = installed.insert(family, QFontDatabase::families().contains(family));
        }
        present = *it;
    }
    if (!present) {
        return false;
    }
    // The size plays no part in the answer, it only has to be valid. The family name is compared
    // again because Qt may hand back a substitute font when it cannot match the request.
    const QRawFont raw = QRawFont::fromFont(glyphFont(family, 24));
    return raw.isValid() && raw.familyName() == family && raw.supportsCharacter(QChar(code));
}

// The glyph drawn centred in a square of `device` pixels; mirrored as a whole image, so that the
// mirrored icon is exactly the other one turned over.
QImage glyphImage(const QString &family, char16_t code, int device, const QColor &colour, bool mirrored) {
    QImage image(device, device, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        // The font's pixel size equals the side of the image, so the glyph's em square fills it.
        painter.setFont(glyphFont(family, device));
        painter.setPen(colour);
        painter.drawText(QRect(0, 0, device, device), Qt::AlignCenter, QString(QChar(code)));
    }
    // Flips left to right only; the vertical direction is kept.
    return mirrored ? image.mirrored(true, false) : image;
}

// Renders the glyph anew at the size and ratio of each paint, so the icon is sharp at any size and
// follows a change of layout direction. It does not check that the glyph exists; icon() does so
// before creating one.
class GlyphIconEngine final : public QIconEngine {
public:
    GlyphIconEngine(Icon icon, QColor colour) : icon_(icon), colour_(std::move(colour)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override {
        // Only the disabled mode looks different; the active and selected modes use the plain
        // colour, and the on/off state is ignored.
        const QColor colour = mode == QIcon::Disabled ? ThemeColors::withOpacity(colour_, kDisabledOpacity) : colour_;
        const int side = std::min(rect.width(), rect.height());
        if (side <= 0) {
            return;
        }
        // A side of 24 on a screen with ratio 1.5 is rendered as 36 device pixels, then drawn into
        // a square of 24 logical ones.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QImage image = glyphImage(kIconFamily, char16_t(icon_), qRound(side * ratio), colour,
                                  isDirectional(icon_) && QGuiApplication::layoutDirection() == Qt::RightToLeft);
        image.setDevicePixelRatio(ratio);
        // The largest centred square: in a rectangle 40 wide and 24 high the side is 24 and the
        // icon starts 8 pixels from the left.
        const QRect square(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side, side);
        painter->drawImage(square, image);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
        // The size is taken as it is, and the new pixmap has ratio 1, so paint() renders one image
        // pixel per unit of size.
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    // Ownership of the copy passes to the caller.
    QIconEngine *clone() const override { return new GlyphIconEngine(icon_, colour_); }
    QString key() const override { return QStringLiteral("velmor-glyph"); }

private:
    Icon icon_;
    QColor colour_;
};

} // namespace

// Built at the first call and kept, so the reference stays valid while the program runs. The list
// is written by hand: a new enumerator has to be added here too. Names are not always the
// enumerator's spelling (altRoute is "alt_route"), so do not derive one from the other.
const QList<IconEntry> &allIcons() {
    static const QList<IconEntry> icons{
        {Icon::accountCircle, QStringLiteral("accountCircle")},
        {Icon::altRoute, QStringLiteral("alt_route")},
        {Icon::arrowBack, QStringLiteral("arrowBack")},
        {Icon::arrowDownward, QStringLiteral("arrowDownward")},
        {Icon::arrowForward, QStringLiteral("arrowForward")},
        {Icon::arrowUpward, QStringLiteral("arrowUpward")},
        {Icon::block, QStringLiteral("block")},
        {Icon::campaign, QStringLiteral("campaign")},
        {Icon::check, QStringLiteral("check")},
        {Icon::checkCircle, QStringLiteral("checkCircle")},
        {Icon::chevronLeft, QStringLiteral("chevronLeft")},
        {Icon::chevronRight, QStringLiteral("chevronRight")},
        {Icon::close, QStringLiteral("close")},
        {Icon::cloudOff, QStringLiteral("cloudOff")},
        {Icon::contentCopy, QStringLiteral("contentCopy")},
        {Icon::darkMode, QStringLiteral("darkMode")},
        {Icon::dashboard, QStringLiteral("dashboard")},
        {Icon::devices, QStringLiteral("devices")},
        {Icon::dns, QStringLiteral("dns")},
        {Icon::driveFileMove, QStringLiteral("driveFileMove")},
        {Icon::email, QStringLiteral("email")},
        {Icon::errorOutline, QStringLiteral("errorOutline")},
        {Icon::expandMore, QStringLiteral("expandMore")},
        {Icon::extension, QStringLiteral("extension")},
        {Icon::favorite, QStringLiteral("favorite")},
        {Icon::favoriteBorder, QStringLiteral("favoriteBorder")},
        {Icon::filterList, QStringLiteral("filterList")},
        {Icon::flag, QStringLiteral("flag")},
        {Icon::flashOn, QStringLiteral("flashOn")},
        {Icon::globe, QStringLiteral("globe")},
        {Icon::help, QStringLiteral("help")},
        {Icon::hourglass, QStringLiteral("hourglass")},
        {Icon::info, QStringLiteral("info")},
        {Icon::language, QStringLiteral("language")},
        {Icon::lightMode, QStringLiteral("lightMode")},
        {Icon::lock, QStringLiteral("lock")},
        {Icon::logout, QStringLiteral("logout")},
        {Icon::markEmailUnread, QStringLiteral("markEmailUnread")},
        {Icon::notifications, QStringLiteral("notifications")},
        {Icon::notificationsActive, QStringLiteral("notificationsActive")},
        {Icon::openInNew, QStringLiteral("openInNew")},
        {Icon::outlinedFlag, QStringLiteral("outlinedFlag")},
        {Icon::person, QStringLiteral("person")},
        {Icon::personRemove, QStringLiteral("person_remove")},
        {Icon::power, QStringLiteral("power")},
        {Icon::privacyTip, QStringLiteral("privacyTip")},
        {Icon::qrCode, QStringLiteral("qrCode")},
        {Icon::refresh, QStringLiteral("refresh")},
        {Icon::restartAlt, QStringLiteral("restartAlt")},
        {Icon::router, QStringLiteral("router")},
        {Icon::schedule, QStringLiteral("schedule")},
        {Icon::search, QStringLiteral("search")},
        {Icon::settings, QStringLiteral("settings")},
        {Icon::shield, QStringLiteral("shield")},
        {Icon::speed, QStringLiteral("speed")},
        {Icon::star, QStringLiteral("star")},
        {Icon::starBorder, QStringLiteral("starBorder")},
        {Icon::systemUpdate, QStringLiteral("systemUpdate")},
        {Icon::timer, QStringLiteral("timer")},
        {Icon::translate, QStringLiteral("translate")},
        {Icon::update, QStringLiteral("update")},
        {Icon::verifiedUser, QStringLiteral("verifiedUser")},
        {Icon::visibility, QStringLiteral("visibility")},
        {Icon::visibilityOff, QStringLiteral("visibilityOff")},
        {Icon::warning, QStringLiteral("warning")},
        {Icon::wifi, QStringLiteral("wifi")},
        {Icon::wifiLock, QStringLiteral("wifi_lock")},
    };
    return icons;
}

// A new icon counts as not directional until it is listed here. The vertical arrows are left out
// because they mean the same in both layouts.
bool isDirectional(Icon icon) {
    switch (icon) {
    case Icon::arrowBack:
    case Icon::arrowForward:
    case Icon::chevronLeft:
    case Icon::chevronRight:
    case Icon::logout:
        return true;
    default:
        return false;
    }
}

QString iconFontFamily() {
    return kIconFamily;
}

QPixmap glyphPixmap(const QString &family, char16_t code, int size, const QColor &colour, bool mirrored,
                    qreal devicePixelRatio) {
    // The size check comes first, so a zero or negative size returns without touching the font.
    if (size <= 0 || !drawsGlyph(family, code)) {
        return {};
    }
    QPixmap pixmap = QPixmap::fromImage(glyphImage(family, code, qRound(size * devicePixelRatio), colour, mirrored));
    // Makes the pixmap report its logical size again: 24 at ratio 2 holds 48 by 48 pixels but is
    // laid out as 24 by 24.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QPixmap iconPixmap(Icon icon, int size, const QColor &colour, Qt::LayoutDirection direction, qreal devicePixelRatio) {
    // The enumerator's value is the code point. Mirroring needs both a directional icon and a
    // right-to-left layout.
    return glyphPixmap(kIconFamily, char16_t(icon), size, colour, isDirectional(icon) && direction == Qt::RightToLeft,
                       devicePixelRatio);
}

QPixmap iconPixmap(Icon icon, int size, const QColor &colour) {
    // Without an application object the ratio falls back to 1.
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    return iconPixmap(icon, size, colour, QGuiApplication::layoutDirection(), ratio);
}

QIcon icon(Icon icon, const QColor &colour) {
    // Checked here, once, so that callers can test for a null QIcon instead of getting an icon
    // that paints blank.
    if (!drawsGlyph(kIconFamily, char16_t(icon))) {
        return {};
    }
    // The QIcon takes ownership of the engine.
    return QIcon(new GlyphIconEngine(icon, colour));
}

QString brandFontFamily() {
    return kBrandFamily;
}

QPainterPath glyphPath(const QString &family, char16_t code, const QRectF &box) {
    if (box.isEmpty() || !drawsGlyph(family, code)) {
        return {};
    }
    // The outline at a large size, so that scaling it down loses nothing.
    const QRawFont raw = QRawFont::fromFont(glyphFont(family, 256));
    const QList<quint32> indexes = raw.glyphIndexesForString(QString(QChar(code)));
    // Exactly one glyph is expected for one character; any other count is treated as a missing
    // glyph.
    if (indexes.size() != 1) {
        return {};
    }
    const QPainterPath outline = raw.pathForGlyph(indexes.first());
    const QRectF bounds = outline.boundingRect();
    // A blank glyph, such as a space, has no outline; returning here also avoids dividing by zero
    // below.
    if (bounds.isEmpty()) {
        return {};
    }
    // The smaller factor keeps the whole glyph inside: bounds of 192 by 160 in a box of 48 by 48
    // give 0.25 and 0.3, so 0.25 is used and the result is 48 by 40.
    const qreal scale = std::min(box.width() / bounds.width(), box.height() / bounds.height());
    // QTransform applies the last call first: the outline's centre moves to the origin, is scaled
    // there, then moves to the centre of the box. Another order would shift the glyph off centre.
    QTransform fit;
    fit.translate(box.center().x(), box.center().y());
    fit.scale(scale, scale);
    fit.translate(-bounds.center().x(), -bounds.center().y());
    return fit.map(outline);
}

QPainterPath brandMarkPath(BrandMark mark, const QRectF &box) {
    return glyphPath(kBrandFamily, char16_t(mark), box);
}

} // namespace velmor::design
