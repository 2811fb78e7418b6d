/*
 * Builds the sign-out action from an AuthCubit, runs it, and lays out and paints the button that
 * starts it. The action holds the cubit weakly in both of its closures, so it can be kept or run
 * after the cubit has gone. Running it awaits the sign-out first, then logs a failure, and shows a
 * message only if the window and the signed-in account are both still there. The button leaves its
 * bevel to the style and draws icon and label itself, from rectangles computed afresh at each
 * paint.
 */
#include "ui/settings/sign_out_action.h"

#include "blocs/auth/auth_cubit.h"
#include "config/settings.h"
#include "design/colors.h"
#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "runtime/errors.h"
#include "ui/common/toast.h"
#include "util/log.h"

#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

namespace velmor {

SignOutAction SignOutAction::of(std::weak_ptr<AuthCubit> auth) {
    SignOutAction action;
    action.logOut = [auth]() -> runtime::Task<void> {
        if (const auto held = auth.lock()) {
            co_await held->logOut();
        }
    };
    action.accountStillActive = [auth] {
        const auto held = auth.lock();
        // The order matters: the lock and the closed check come first, so neither the session's
        // owner nor the state is read from a missing or closed cubit.
        return held && !held->isClosed() && held->settings()->owner()->isActive() && held->state().loggedIn;
    };
    return action;
}

runtime::Task<void> runSignOut(QPointer<QWidget> context, SignOutAction action) {
    std::exception_ptr failure;
    try {
        co_await action.logOut();
    } catch (...) {
        // The handler only stores the exception; logging and the message follow outside it, on the
        // path shared with success.
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    log::l(QStringLiteral("SignOut"), QStringLiteral("sign-out failed"), runtime::describeException(failure));
    // A sign-out whose session has ended meanwhile has nothing left to retry.
    if (context && OverlayHost::of(context) && action.accountStillActive && action.accountStillActive()) {
        (void)showToast(context, AppLocalizations::of()->settingsSignOutFailed());
    }
}

SignOutButton::Placement SignOutButton::placement() const {
    const QSize icon = this->icon().isNull() ? QSize() : iconSize();
    const int gap = icon.isEmpty() ? 0 : design::Spacing::s;
    // The label gets what the side margins, icon and gap leave, clamped at zero so a very narrow
    // button never yields a negative width.
    const int room = std::max(0, width() - 2 * design::Spacing::l - icon.width() - gap);
    const int labelWidth = std::min(fontMetrics().horizontalAdvance(text()), room);
    // With width 200, icon 20, gap 8 and label 72, the group is 100 wide and starts at 50. Left to
    // right, the icon is at 50 and the label at 78; right to left, the label is at 50 and the icon
    // at 130.
    const int left = (width() - (icon.width() + gap + labelWidth)) / 2;
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    Placement placed;
    placed.icon = QRect(rightToLeft ? left + labelWidth + gap : left, (height() - icon.height()) / 2, icon.width(),
                        icon.height());
    placed.label = QRect(rightToLeft ? left : left + icon.width() + gap, 0, labelWidth, height());
    return placed;
}

void SignOutButton::paintEvent(QPaintEvent *) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
    const Placement placed = placement();
    if (!placed.icon.isEmpty()) {
        icon().paint(&painter, placed.icon, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
    }
    // The opacity is set after the icon is painted, since the icon already has its own disabled
    // mode and would otherwise be dimmed twice.
    if (!isEnabled()) {
        painter.setOpacity(design::kDisabledOpacity);
    }
    painter.setPen(palette().color(QPalette::ButtonText));
    painter.drawText(placed.label, Qt::AlignCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideRight, placed.label.width()));
}

} // namespace velmor
