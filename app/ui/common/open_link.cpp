/*
 * Checks a URL, hands it to a replaceable launcher and reports a failure through a callback.
 * openLinkOrShowError awaits openExternalLink, which refuses unsuitable links before it reads the
 * launcher, a single slot shared by the whole process.
 */
#include "ui/common/open_link.h"

#include "runtime/errors.h"
#include "util/log.h"

#include <QDesktopServices>

namespace velmor {

namespace {

runtime::Task<bool> openWithDesktop(QUrl uri) {
    co_return QDesktopServices::openUrl(uri);
}

LinkLauncher &launcher() {
    // Built on first use, so it is ready however early a caller asks for it.
    static LinkLauncher current = openWithDesktop;
    return current;
}

} // namespace

LinkLauncher setLinkLauncher(LinkLauncher next) {
    // Returns the previous launcher, which lets a caller put it back afterwards.
    return std::exchange(launcher(), next ? std::move(next) : LinkLauncher(openWithDesktop));
}

bool isOpenableExternalLink(const QUrl &uri) {
    const QString scheme = uri.scheme().toLower();
    return uri.isValid() && !uri.host().isEmpty() &&
           (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}

runtime::Task<bool> openExternalLink(QUrl uri) {
    if (!isOpenableExternalLink(uri)) {
        log::l(QStringLiteral("openExternalLink"), QStringLiteral("refused a link that is no web address"));
        co_return false;
    }
    // A copy: the launcher may be replaced while this one runs.
    const LinkLauncher launch = launcher();
    try {
        co_return co_await launch(uri);
    } catch (const runtime::PlatformError &) {
        co_return false;
    }
}

runtime::Task<void> openLinkOrShowError(QPointer<QObject> context, QUrl uri, LinkFailureReporter report) {
    const bool opened = co_await openExternalLink(uri);
    // The context is tested after the wait because its QPointer turns null if the object is
    // destroyed meanwhile.
    if (!opened && context && report) {
        report(*context, uri.toString());
    }
}

} // namespace velmor
