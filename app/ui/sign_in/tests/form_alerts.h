#pragma once

// The alerts the sign-in forms raise over a test's window: their texts, and closing them.

#include "testing/test_driver.h"
#include "ui/common/platform_alert.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QStringList>

namespace velmor::sign_in_testing {

inline QStringList shownAlerts(const QWidget &window) {
    QStringList shown;
    for (auto *alert : window.findChildren<AlertDialog *>()) {
        shown << alert->message();
    }
    return shown;
}

// Presses OK on each and lets them go at once, so the next look sees only new ones.
inline void closeAlerts(const QWidget &window) {
    for (auto *alert : window.findChildren<AlertDialog *>()) {
        alert->okButton()->click();
    }
    testing::flush();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace velmor::sign_in_testing
