#pragma once

#include "ui/common/text_block.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

namespace velmor {

class FlowLayout;
class TvFocusInkWell;

// A text whose links are marked as tag pairs ("Read the <terms>terms</terms>."): the text with
// the tags removed, and under it a wrapping row of link buttons, one per link in text order, 16
// pixels apart. A link button opens its URL in the browser (an alert says when it cannot).
// Markup that does not parse (LinkMarkupError) or a tag without a URL (LinkTagError) is a
// programming error and throws from the constructor.
class LinkedText : public QWidget {
    Q_OBJECT
public:
    struct Style {
        QFont font;
        // None: the look's primary text colour.
        std::optional<QColor> colour;
        // None: the look's accent.
        std::optional<QColor> linkColour;
        std::optional<qreal> lineHeight;
        // Qt::AlignLeading, Qt::AlignHCenter or Qt::AlignTrailing (Qt::AlignRight counts as the end).
        Qt::Alignment alignment = Qt::AlignLeading;
    };

    LinkedText(const QString &markup, const QHash<QString, QString> &links, Style style, QWidget *parent = nullptr);

    QString plainText() const;
    // The link buttons in text order.
    const QList<TvFocusInkWell *> &linkButtons() const { return buttons_; }
    // The URL text of each link button, in the same order.
    const QStringList &linkUrls() const { return urls_; }
    FlowLayout *linkRow() const { return row_; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    Style style_;
    TextBlock *text_;
    FlowLayout *row_;
    QList<TvFocusInkWell *> buttons_;
    QList<QLabel *> labels_;
    QStringList urls_;
};

} // namespace velmor
