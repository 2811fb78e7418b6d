/*
 * The page decides on its first show, not in its constructor, whether to build its child or ask
 * for its own route to be removed.
 */
#include "ui/common/unknown_route.h"

#include "navigation/navigator.h"
#include "ui/common/first_frame.h"

#include <QVBoxLayout>

namespace velmor {

UnknownRoute::UnknownRoute(ChildFactory child, QWidget *parent) : QWidget(parent), factory_(std::move(child)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

bool UnknownRoute::standsOverOthers() const {
    const Navigator *navigator = Navigator::of(this);
    return navigator && navigator->hasRoute(this) && !navigator->isFirstRoute(this);
}

void UnknownRoute::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (decided_) {
        return;
    }
    // Set before either branch, so a page hidden and shown again neither builds a second child nor
    // schedules a second removal.
    decided_ = true;
    if (standsOverOthers()) {
        // Runs only while the page still exists; by then its route may be gone already.
        runAfterFirstFrame(this, [this] {
            if (standsOverOthers()) {
                Navigator::of(this)->removeRoute(this);
            }
        });
        return;
    }
    child_ = factory_();
    layout()->addWidget(child_);
}

} // namespace velmor
