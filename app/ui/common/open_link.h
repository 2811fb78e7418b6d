#pragma once

#include "runtime/async.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

namespace velmor {

// Opens a URL in an external application and says whether that worked. May throw
// runtime::PlatformError when the desktop reports a failure of its own.
using LinkLauncher = std::function<runtime::Task<bool>(QUrl uri)>;

// Installs the process's one launcher (tests record the URLs instead of opening a browser) and
// returns the one it replaces; an empty launcher restores the desktop's (QDesktopServices).
LinkLauncher setLinkLauncher(LinkLauncher launcher);

// Whether the desktop may be asked to open `uri`: a web address (https or http) with a host.
// Nothing else (files, custom schemes, other programs' handlers) is handed over.
bool isOpenableExternalLink(const QUrl &uri);

// Asks the launcher to open `uri`; false when the link is not openable (the launcher is not
// asked), when the launcher says so, or when it fails with a PlatformError. Other errors reach
// the caller.
runtime::Task<bool> openExternalLink(QUrl uri);

// Shows that a link did not open; given the context, still alive, and the URI's text form.
using LinkFailureReporter = std::function<void(QObject &context, const QString &uriText)>;

// openExternalLink, then, when that gave false and `context` still exists, `report`.
runtime::Task<void> openLinkOrShowError(QPointer<QObject> context, QUrl uri, LinkFailureReporter report);

} // namespace velmor
