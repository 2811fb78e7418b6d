/*
 * Small whole-page widgets: one shows a route's name, the other a centred spinner.
 * makeBusyIndicator builds the spinner for the page and for other callers, and the page renews its
 * accessible name when the language changes.
 */
#include "ui/common/route_pages.h"

#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "ui/common/busy_indicator.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace velmor {

RoutePlaceholder::RoutePlaceholder(const QString &routeName, QWidget *parent)
    : QWidget(parent),
      label_(new QLabel(this)) {
    label_->setObjectName(QString::fromLatin1(object_names::kRoutePlaceholder));
    // Set before the text so that a name containing markup is shown literally.
    label_->setTextFormat(Qt::PlainText);
    label_->setText(routeName);
    label_->setAccessibleName(routeName);
    label_->setAlignment(Qt::AlignCenter);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(label_);
}

QString RoutePlaceholder::routeName() const {
    return label_->text();
}

// The accessible name is taken in the language current at this moment. A caller outside
// ProgressPage has to renew it itself after a language change.
BusyIndicator *makeBusyIndicator(const QString &name, QWidget *parent) {
    auto *indicator = new BusyIndicator(design::ControlSize::spinner, design::Stroke::emphasis, parent);
    indicator->setObjectName(name);
    indicator->setAccessibleName(AppLocalizations::of()->appTitle());
    return indicator;
}

ProgressPage::ProgressPage(const QString &indicatorName, QWidget *parent) : QWidget(parent) {
    auto *bar = makeBusyIndicator(indicatorName, this);
    indicator_ = bar;
    auto *layout = new QVBoxLayout(this);
    // Equal stretches above and below centre the spinner vertically, and its alignment keeps it
    // from being widened to the page.
    layout->addStretch(1);
    layout->addWidget(bar, 0, Qt::AlignCenter);
    layout->addStretch(1);
    retranslate();
}

void ProgressPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void ProgressPage::retranslate() {
    indicator_->setAccessibleName(AppLocalizations::of()->appTitle());
}

} // namespace velmor
