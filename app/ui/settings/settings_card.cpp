/*
 * Draws the rounded card that groups settings rows, and makes the headings used around and inside
 * such cards. Rows and dividers are widgets in one vertical layout without spacing, so the
 * layout's item count tells whether a divider is due. Card and dividers ask for the look's colours
 * at each paint, while a section heading gets its colour together with its text.
 */
#include "ui/settings/settings_card.h"

#include "design/metrics.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace velmor {

namespace {

constexpr qreal kHeadingLetterSpacing = 0.5;

// A line between two rows of a card, in the look's border colour.
class Divider final : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent) { setFixedHeight(design::Stroke::hairline); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), kit::colors().border); }
};

} // namespace

SettingsCard::SettingsCard(int radius, Fill fill, QWidget *parent) : QWidget(parent), radius_(radius), fill_(fill) {
    rows_ = new QVBoxLayout(this);
    // The margin equals the border's width, so rows lie inside the border that paintEvent() draws,
    // not over it.
    rows_->setContentsMargins(design::Stroke::hairline, design::Stroke::hairline, design::Stroke::hairline,
                              design::Stroke::hairline);
    rows_->setSpacing(0);
}

void SettingsCard::addRow(QWidget *row, bool divided) {
    // The first row gets no line above it: three divided rows give two dividers, five layout items
    // in all.
    if (divided && rows_->count() > 0) {
        rows_->addWidget(new Divider(this));
    }
    rows_->addWidget(row);
}

void SettingsCard::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), radius_, fill_ == Fill::surface ? c.surface : c.background, c.border,
                  design::Stroke::hairline);
}

QLabel *makeSectionHeading(QWidget *parent, const char *objectName) {
    QLabel *heading = kit::plainLabel(
        parent, kit::brandFont(int(design::TypeSize::label), design::FontWeight::semibold, kHeadingLetterSpacing),
        objectName);
    makeAccessibleHeading(*heading);
    return heading;
}

void setSectionHeadingText(QLabel &heading, const QString &text) {
    heading.setText(text.toUpper());
    // Screen readers get the text in its own case; the capitals are for the eye only.
    heading.setAccessibleName(text);
    kit::setTextColour(heading, kit::colors().textSecondary);
}

QLabel *makePanelLabel(QWidget *parent, const char *objectName) {
    QLabel *label = kit::plainLabel(
        parent, kit::brandFont(int(design::TypeSize::bodySmall), design::FontWeight::semibold, kHeadingLetterSpacing),
        objectName);
    makeAccessibleHeading(*label);
    return label;
}

} // namespace velmor
