/*
 * Provides a page that holds a single heading and nothing else. The title is passed as a function,
 * not a string, so it can be asked for again after a change of language. The constructor and the
 * change handler both go through `refresh`, which keeps text, accessible name and colour in step.
 */
#include "tab_placeholder.h"

#include "design/metrics.h"
#include "ui/common/kit_style.h"
#include "ui/object_names.h"

#include <QAccessible>
#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace velmor::screenshots {

namespace {

class TabPlaceholder final : public QWidget {
public:
    TabPlaceholder(const char *objectName, std::function<QString()> title, QWidget *parent)
        : QWidget(parent), title_(std::move(title)) {
        setObjectName(QString::fromLatin1(objectName));
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(design::Spacing::xxxl, design::Spacing::xxxl, design::Spacing::xxxl,
                                   design::Spacing::xxxl);
        heading_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::display), design::FontWeight::bold),
                                   object_names::kTabPlaceholderTitle);
        heading_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
        column->addWidget(heading_);
        // The stretch takes up the remaining height, which keeps the heading at the top.
        column->addStretch(1);
        refresh();
    }

protected:
    void changeEvent(QEvent *event) override {
        if (kit::isLookChange(event) || kit::isLanguageChange(event)) {
            refresh();
        }
        QWidget::changeEvent(event);
    }

private:
    void refresh() {
        heading_->setText(title_());
        heading_->setAccessibleName(heading_->text());
        kit::setTextColour(*heading_, kit::colors().textPrimary);
    }

    // Called again at each change of look or language, so whatever it captures must live as long
    // as the page.
    std::function<QString()> title_;
    QLabel *heading_;
};

} // namespace

QWidget *makeTabPlaceholder(const char *objectName, std::function<QString()> title, QWidget *parent) {
    return new TabPlaceholder(objectName, std::move(title), parent);
}

} // namespace velmor::screenshots
