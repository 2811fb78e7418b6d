#include "ui/sign_in/qr_tile.h"

#include "design/colors.h"
#include "design/icons.h"
#include "design/metrics.h"
#include "ui/common/kit_style.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

#include <qrencode.h>

#include <memory>

namespace velmor {

namespace {

// The standard's quiet zone, in modules, on every side.
constexpr int kQuietZone = 4;

} // namespace

QrModules encodeQr(const QString &text) {
    const QByteArray bytes = text.toUtf8();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_L),
                                                         &QRcode_free);
    QrModules modules;
    if (!code) {
        return modules;
    }
    modules.size = code->width;
    modules.dark.resize(std::size_t(code->width) * std::size_t(code->width));
    for (std::size_t i = 0; i < modules.dark.size(); ++i) {
        // The lowest bit of each byte is the module's colour; the others say what it belongs to.
        modules.dark[i] = (code->data[i] & 1) != 0;
    }
    return modules;
}

QrTile::QrTile(int size, QString semanticLabel, const char *objectName, QWidget *parent)
    : QWidget(parent),
      size_(size),
      semanticLabel_(std::move(semanticLabel)) {
    setObjectName(QString::fromLatin1(objectName));
    setFixedSize(size_, size_);
    setAccessibleName(semanticLabel_);
}

void QrTile::setData(std::optional<QString> data) {
    if (data == data_) {
        return;
    }
    data_ = std::move(data);
    modules_ = data_ ? encodeQr(*data_) : QrModules{};
    update();
}

void QrTile::setSemanticLabel(const QString &label) {
    semanticLabel_ = label;
    setAccessibleName(label);
}

qreal QrTile::moduleWidth() const {
    if (modules_.empty()) {
        return 0;
    }
    // Whole pixels per module keep the edges sharp; what is left widens the margin.
    return std::max(1, size_ / (modules_.size + 2 * kQuietZone));
}

QPointF QrTile::origin() const {
    const qreal drawn = moduleWidth() * modules_.size;
    const qreal offset = std::floor((size_ - drawn) / 2);
    return {offset, offset};
}

void QrTile::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QRectF tile = rect();
    // White and black in both looks, as scanners expect.
    kit::paintBox(painter, tile, design::Radius::box, Qt::white, QColor(), 0);
    if (modules_.empty()) {
        // The placeholder keeps the light look's muted colour: the tile is white in both looks.
        const int iconSize = size_ / 3;
        const QIcon icon = design::icon(design::Icon::qrCode, design::ThemeColors::make(false).textSecondary);
        icon.paint(&painter, QRect((size_ - iconSize) / 2, (size_ - iconSize) / 2, iconSize, iconSize));
        return;
    }
    // Modules are laid out the same in right-to-left text: a QR code is never mirrored.
    const qreal width = moduleWidth();
    const QPointF start = origin();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int row = 0; row < modules_.size; ++row) {
        for (int column = 0; column < modules_.size; ++column) {
            if (modules_.isDark(row, column)) {
                painter.drawRect(QRectF(start.x() + column * width, start.y() + row * width, width, width));
            }
        }
    }
}

} // namespace velmor
