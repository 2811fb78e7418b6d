/*
 * Provides the simple pages a route can consist of: a label with the route's name, a centred busy
 * indicator, and a page that either hosts a given view or takes itself off the navigator. That
 * last choice depends on the page's place in the navigator, so it is made at the first show and
 * not in the constructor.
 */
#include "shell/route_pages.h"

#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "navigation/navigator.h"
#include "shell/first_frame.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace velmor {

RoutePlaceholder::RoutePlaceholder(const QString &routeName, QWidget *parent)
    : QWidget(parent), label_(new QLabel(this)) {
    label_->setObjectName(QString::fromLatin1(object_names::kRoutePlaceholder));
    // Shows the name literally; by default QLabel would detect markup and render it.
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

QProgressBar *makeBusyIndicator(const QString &name, QWidget *parent) {
    auto *bar = new QProgressBar(parent);
    bar->setObjectName(name);
    // Equal limits of 0 put QProgressBar into its busy mode, with no percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(4 * design::ControlSize::spinner);
    bar->setAccessibleName(AppLocalizations::of()->appTitle());
    return bar;
}

ProgressPage::ProgressPage(const QString &indicatorName, QWidget *parent) : QWidget(parent) {
    auto *bar = makeBusyIndicator(indicatorName, this);
    indicator_ = bar;
    auto *layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(bar, 0, Qt::AlignCenter);
    layout->addStretch(1);
    retranslate();
}

void ProgressPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        // The accessible name is a copy of translated text, so a language change has to set it
        // again.
        retranslate();
    }
    QWidget::changeEvent(event);
}

void ProgressPage::retranslate() {
    indicator_->setAccessibleName(AppLocalizations::of()->appTitle());
}

UnknownRoute::UnknownRoute(ChildFactory child, QWidget *parent) : QWidget(parent), factory_(std::move(child)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void UnknownRoute::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (decided_) {
        return;
    }
    // Set before acting, so hiding and showing the page again neither builds a second child nor
    // posts a second removal.
    decided_ = true;
    Navigator *navigator = Navigator::of(this);
    if (navigator && navigator->hasRoute(this) && !navigator->isFirstRoute(this)) {
        runAfterFirstFrame(this, [this] {
            // The routes may have changed since the step was posted, so the navigator is looked up
            // and asked again.
            if (Navigator *own = Navigator::of(this); own && own->hasRoute(this) && !own->isFirstRoute(this)) {
                own->removeRoute(this);
            }
        });
        return;
    }
    child_ = factory_();
    layout()->addWidget(child_);
}

} // namespace velmor
