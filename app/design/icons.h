#pragma once

// Icons from the Material icon font of the system (package fonts-material-design-icons-iconfont),
// drawn by code point. When the font or a glyph is missing the icon is empty (null pixmap, null
// QIcon) and the caller shows nothing in its place. Icons that point along the text (arrows,
// chevrons, sign-out) are mirrored in a right-to-left layout.

#include <QColor>
#include <QIcon>
#include <QList>
#include <QPainterPath>
#include <QPixmap>
#include <QString>

namespace velmor::design {

enum class Icon : char16_t {
    accountCircle = 0xe853,
    altRoute = 0xf184,
    arrowBack = 0xe5c4,
    arrowDownward = 0xe5db,
    arrowForward = 0xe5c8,
    arrowUpward = 0xe5d8,
    block = 0xe14b,
    campaign = 0xef49,
    check = 0xe5ca,
    checkCircle = 0xe86c,
    chevronLeft = 0xe5cb,
    chevronRight = 0xe5cc,
    close = 0xe5cd,
    cloudOff = 0xe2c1,
    contentCopy = 0xe14d,
    darkMode = 0xe51c,
    dashboard = 0xe871,
    devices = 0xe1b1,
    dns = 0xe875,
    driveFileMove = 0xe675,
    email = 0xe0be,
    errorOutline = 0xe001,
    expandMore = 0xe5cf,
    extension = 0xe87b,
    favorite = 0xe87d,
    favoriteBorder = 0xe87e,
    filterList = 0xe152,
    flag = 0xe153,
    flashOn = 0xe3e7,
    globe = 0xe80b,
    help = 0xe887,
    hourglass = 0xea5b,
    info = 0xe88e,
    language = 0xe894,
    lightMode = 0xe518,
    lock = 0xe897,
    logout = 0xe9ba,
    markEmailUnread = 0xf18a,
    notifications = 0xe7f4,
    notificationsActive = 0xe7f7,
    openInNew = 0xe89e,
    outlinedFlag = 0xe16e,
    person = 0xe7fd,
    personRemove = 0xef66,
    power = 0xe8ac,
    privacyTip = 0xf0dc,
    qrCode = 0xef6b,
    refresh = 0xe5d5,
    restartAlt = 0xf053,
    router = 0xe328,
    schedule = 0xe8b5,
    search = 0xe8b6,
    settings = 0xe8b8,
    shield = 0xe9e0,
    speed = 0xe9e4,
    star = 0xe838,
    starBorder = 0xe83a,
    systemUpdate = 0xe62a,
    timer = 0xe425,
    translate = 0xe8e2,
    update = 0xe923,
    verifiedUser = 0xe8e8,
    visibility = 0xe8f4,
    visibilityOff = 0xe8f5,
    warning = 0xe002,
    wifi = 0xe63e,
    wifiLock = 0xe1e1,
};

// Every icon above with its name, in the order above.
struct IconEntry {
    Icon icon;
    QString name;
};
const QList<IconEntry> &allIcons();

// Whether the icon points along the text and is mirrored right to left.
bool isDirectional(Icon icon);

QString iconFontFamily();

// `icon` in `colour`, `size` logical pixels square, for a layout in `direction`; null when the
// icon font or the glyph is missing.
QPixmap iconPixmap(Icon icon, int size, const QColor &colour, Qt::LayoutDirection direction,
                   qreal devicePixelRatio = 1.0);
// The same for the application's layout direction and its device pixel ratio.
QPixmap iconPixmap(Icon icon, int size, const QColor &colour);

// `icon` at any size, for buttons and actions (disabled: at the disabled opacity); a null QIcon
// when the icon cannot be drawn.
QIcon icon(Icon icon, const QColor &colour);

// The glyph `code` of `family` (the icon font's drawing, exposed so that a missing family or
// glyph can be shown to degrade); null when the family is not installed or lacks the glyph.
QPixmap glyphPixmap(const QString &family, char16_t code, int size, const QColor &colour, bool mirrored,
                    qreal devicePixelRatio);

// The sign-in providers' marks, from the Fork Awesome icon font of the system (package
// fonts-fork-awesome). They are never mirrored.
enum class BrandMark : char16_t {
    apple = 0xf179,
    google = 0xf1a0,
};

QString brandFontFamily();

// The outline of glyph `code` of `family`, scaled to fill `box` with its aspect kept and centred
// in it; empty when the family is not installed or lacks the glyph.
QPainterPath glyphPath(const QString &family, char16_t code, const QRectF &box);
// The same for a brand mark.
QPainterPath brandMarkPath(BrandMark mark, const QRectF &box);

} // namespace velmor::design
