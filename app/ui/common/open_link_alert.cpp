/*
 * Connects the link opener to an on-screen alert by supplying the failure callback, and offers a
 * spawned variant for callers that cannot await.
 */
#include "ui/common/open_link_alert.h"

#include "l10n/app_localizations.h"
#include "ui/common/open_link.h"
#include "ui/common/platform_alert.h"

#include <QPointer>
#include <QWidget>

namespace velmor {

runtime::Task<void> openLinkOrShowError(QWidget *context, QUrl uri) {
    auto opening =
        openLinkOrShowError(QPointer<QObject>(context), std::move(uri), [](QObject &alive, const QString &text) {
            // The opener knows its context only as a QObject, so it is cast back to a widget
            // before an alert can use it.
            if (auto *widget = qobject_cast<QWidget *>(&alive)) {
                (void)showPlatformAwareError(widget, AppLocalizations::of()->linkOpenFailed(text));
            }
        });
    co_await std::move(opening);
}

void startOpeningLink(QWidget *context, const QUrl &uri) {
    runtime::spawn(openLinkOrShowError(context, uri), QStringLiteral("open link"));
}

} // namespace velmor
