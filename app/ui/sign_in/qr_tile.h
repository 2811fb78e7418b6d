#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

namespace velmor {

// The modules of a QR code: `size` × `size`, row by row, true for dark. Empty when the text
// does not fit in any symbol.
struct QrModules {
    int size = 0;
    std::vector<bool> dark;

    bool isDark(int row, int column) const { return dark[std::size_t(row) * std::size_t(size) + std::size_t(column)]; }
    bool empty() const { return size == 0; }
};

// `text` as bytes of UTF-8 at error-correction level L in the smallest version that holds it.
QrModules encodeQr(const QString &text);

// A white square `size` wide, also in the dark look: the QR code of its data (dark modules on
// white, the standard's quiet zone of four modules inside the tile), announced as an image with
// the given label; without data, a centred QR-code icon.
class QrTile : public QWidget {
    Q_OBJECT
public:
    QrTile(int size, QString semanticLabel, const char *objectName, QWidget *parent = nullptr);

    void setData(std::optional<QString> data);
    const std::optional<QString> &data() const { return data_; }
    const QrModules &modules() const { return modules_; }
    void setSemanticLabel(const QString &label);

    // Where module (0, 0) starts and how wide a module is, in the tile's pixels.
    QPointF origin() const;
    qreal moduleWidth() const;

    QSize sizeHint() const override { return {size_, size_}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int size_;
    QString semanticLabel_;
    std::optional<QString> data_;
    QrModules modules_;
};

} // namespace velmor
