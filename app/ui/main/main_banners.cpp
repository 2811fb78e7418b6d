/*
 * Two banners that show or hide themselves from the state they are given. Each sends its changes,
 * such as a new email address, a new release or another language, through refresh(), which
 * rebuilds the text and sets the visibility. The update banner listens to its model, starts it
 * once the listener is in place and closes it on destruction.
 */
#include "ui/main/main_banners.h"

#include "config/app_environment.h"
#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "runtime/async.h"
#include "ui/common/kit_style.h"
#include "ui/common/open_link_alert.h"
#include "ui/object_names.h"

#include <QAccessible>
#include <QEvent>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

namespace velmor {

EmailConfirmationBanner::EmailConfirmationBanner(QWidget *parent)
    : NoticeBanner(Tone::accent, design::Icon::markEmailUnread, QString(), parent) {
    setObjectName(QString::fromLatin1(object_names::kEmailConfirmationBanner));
    QPushButton *close = addCloseButton(QString::fromLatin1(object_names::kEmailConfirmationDismiss));
    connect(close, &QPushButton::clicked, this, [this] {
        dismissed_ = true;
        refresh();
    });
    refresh();
}

// A new address does not reset dismissed_, so a dismissed banner stays hidden whatever address
// comes next.
void EmailConfirmationBanner::setEmail(std::optional<QString> email) {
    if (email == email_) {
        return;
    }
    email_ = std::move(email);
    refresh();
}

void EmailConfirmationBanner::changeEvent(QEvent *event) {
    NoticeBanner::changeEvent(event);
    if (kit::isLanguageChange(event)) {
        refresh();
    }
}

void EmailConfirmationBanner::refresh() {
    if (email_) {
        setMessage(AppLocalizations::of()->emailAuthConfirmBanner(*email_));
    }
    setVisible(email_.has_value() && !dismissed_);
}

MacDirectUpdateBanner::MacDirectUpdateBanner(std::shared_ptr<MacDirectUpdateBannerModel> model, QWidget *parent)
    : NoticeBanner(Tone::accent, design::Icon::update, QString(), parent),
      model_(std::move(model)) {
    setObjectName(QString::fromLatin1(object_names::kUpdateBanner));
    download_ = addAction(QString::fromLatin1(object_names::kUpdateDownload));
    download_->setMinimumHeight(design::ControlSize::minTarget);
    connect(download_, &QPushButton::clicked, this,
            [this] { startOpeningLink(this, QUrl(AppEnvironment::resolve().downloadsUrl())); });
    QPushButton *close = addCloseButton(QString::fromLatin1(object_names::kUpdateDismiss));
    connect(close, &QPushButton::clicked, this, [this] {
        // Gone at once; the model's state follows on the next turn.
        hide();
        runtime::spawn(model_->dismiss(), QStringLiteral("dismiss the update banner"));
    });
    QPointer<MacDirectUpdateBanner> self(this);
    // The listener ignores its argument and refresh() reads model_->state(), so that must already
    // hold the new release when listeners are called.
    subscription_ = model_->listen([self](const std::optional<MacDirectRelease> &) {
        if (self) {
            self->refresh();
        }
    });
    refresh();
    model_->start();
}

MacDirectUpdateBanner::~MacDirectUpdateBanner() {
    // The listener goes first, while the object is still whole: a QPointer is cleared only later,
    // in the base destructors, so it would still let through a call made during close().
    subscription_ = {};
    model_->close();
}

void MacDirectUpdateBanner::changeEvent(QEvent *event) {
    NoticeBanner::changeEvent(event);
    if (kit::isLanguageChange(event)) {
        refresh();
    }
}

void MacDirectUpdateBanner::refresh() {
    const auto t = AppLocalizations::of();
    download_->setText(t->macDirectUpdateDownload());
    download_->setAccessibleName(download_->text());
    const auto &release = model_->state();
    // Read before setVisible changes it, so only a step from hidden to shown is announced. While a
    // release stays on show, a change of language renews the text without a second alert.
    const bool wasShown = !isHidden();
    if (release) {
        setMessage(t->macDirectUpdateAvailable(release->label()));
    }
    setVisible(release.has_value());
    if (release && !wasShown) {
        // Announced as a live region is.
        QAccessibleEvent shown(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&shown);
    }
}

} // namespace velmor
