#pragma once

#include <QLayout>
#include <QList>

namespace velmor {

// Lays its items out in rows, left to right (right to left in right-to-left text), starting a new
// row where the next item does not fit; rows are aligned to the start, the centre or the end.
class FlowLayout : public QLayout {
    Q_OBJECT
public:
    FlowLayout(int horizontalSpacing, int verticalSpacing, QWidget *parent = nullptr);
    ~FlowLayout() override;

    // Qt::AlignLeading (default), Qt::AlignHCenter or Qt::AlignTrailing.
    void setRowAlignment(Qt::Alignment alignment);

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    int arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> items_;
    int horizontal_;
    int vertical_;
    Qt::Alignment rowAlignment_ = Qt::AlignLeading;
};

} // namespace velmor
