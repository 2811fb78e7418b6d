/*
 * Packs items into rows in the order they were added, skipping empty ones such as hidden widgets.
 * arrange() both measures for heightForWidth() and places for setGeometry(), so the height
 * promised and the rows laid out come from the same calculation. sizeHint() asks for a single row
 * and minimumSize() for the largest single item; at widths in between the items wrap. The layout
 * owns the items in items_ until takeAt() hands them out.
 */
#include "ui/common/flow_layout.h"

#include <QWidget>

namespace velmor {

FlowLayout::FlowLayout(int horizontalSpacing, int verticalSpacing, QWidget *parent)
    : QLayout(parent),
      horizontal_(horizontalSpacing),
      vertical_(verticalSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    // takeAt(0) returns null once the list is empty, which ends the loop. Deleting a widget's item
    // leaves the widget itself to its parent.
    while (QLayoutItem *item = takeAt(0)) {
        delete item;
    }
}

void FlowLayout::setRowAlignment(Qt::Alignment alignment) {
    rowAlignment_ = alignment;
    invalidate();
}

void FlowLayout::addItem(QLayoutItem *item) {
    items_.append(item);
}

QLayoutItem *FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem *FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const {
    // The zero height has no effect, as arrange() reads only the position and width of the area.
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem *item : items_) {
        if (!item->isEmpty()) {
            size = size.expandedTo(item->minimumSize());
        }
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // All on one row.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem *item : items_) {
        if (item->isEmpty()) {
            continue;
        }
        const QSize hint = item->sizeHint();
        width += hint.width();
        height = std::max(height, hint.height());
        ++shown;
    }
    // One gap fewer than items: three items 40 wide with a spacing of 8 give 120 + 16 = 136. The
    // max() keeps an empty layout from subtracting a gap.
    width += std::max(0, shown - 1) * horizontal_;
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect &rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Returns the total height including margins; with `apply` false nothing moves. At width 100
// without margins, spacings 8 and 6, three items of 40 by 20 make rows of 88 and 40, since a third
// in the first row would need 136. The height is 20 + 6 + 20 = 46.
int FlowLayout::arrange(const QRect &rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    const bool rightToLeft = parentWidget() && parentWidget()->layoutDirection() == Qt::RightToLeft;
    struct Row {
        QList<QLayoutItem *> items;
        int width = 0;
        int height = 0;
    };
    QList<Row> rows(1);
    for (QLayoutItem *item : items_) {
        if (item->isEmpty()) {
            continue;
        }
        const QSize hint = item->sizeHint().boundedTo(QSize(std::max(1, area.width()), QWIDGETSIZE_MAX));
        Row &row = rows.last();
        const int needed = row.items.isEmpty() ? hint.width() : row.width + horizontal_ + hint.width();
        // A row that is still empty takes its item whatever the width, so no blank row arises even
        // when the area is narrower than one pixel.
        if (!row.items.isEmpty() && needed > area.width()) {
            rows.append(Row{});
        }
        // append() may move the list's storage, so the last row is fetched again instead of
        // reusing `row`.
        Row &target = rows.last();
        target.width = target.items.isEmpty() ? hint.width() : target.width + horizontal_ + hint.width();
        target.height = std::max(target.height, hint.height());
        target.items.append(item);
    }
    int y = area.top();
    bool first = true;
    for (const Row &row : rows) {
        // The row created up front stays empty when no item is shown; the result is then the
        // margins alone.
        if (row.items.isEmpty()) {
            continue;
        }
        if (!first) {
            y += vertical_;
        }
        first = false;
        if (apply) {
            // Measured from the leading edge. With an area of 100 and a row of 88, centring gives
            // 6 and trailing alignment 12.
            int offset = 0;
            if (rowAlignment_ & Qt::AlignHCenter) {
                offset = (area.width() - row.width) / 2;
            } else if (rowAlignment_ & (Qt::AlignTrailing | Qt::AlignRight)) {
                offset = area.width() - row.width;
            }
            int x = offset;
            for (QLayoutItem *item : row.items) {
                // Must be bounded exactly as in the packing loop, or the items would not add up to
                // row.width.
                const QSize hint = item->sizeHint().boundedTo(QSize(std::max(1, area.width()), QWIDGETSIZE_MAX));
                // QRect::right() is one less than left plus width, hence the + 1. In an area from
                // 0 with width 100, a first item 30 wide lands at 99 + 1 - 0 - 30 = 70 when
                // mirrored.
                const int left = rightToLeft ? area.right() + 1 - x - hint.width() : area.left() + x;
                item->setGeometry(QRect(QPoint(left, y + (row.height - hint.height()) / 2), hint));
                x += hint.width() + horizontal_;
            }
        }
        y += row.height;
    }
    return y - area.top() + contentsMargins().top() + contentsMargins().bottom();
}

} // namespace velmor
