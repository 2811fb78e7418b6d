#pragma once

#include "runtime/async.h"

#include <QUrl>

class QWidget;

namespace velmor {

// Opens `uri` in the browser through the link opener (open_link.h); when that fails and
// `context` still exists, the alert says so: "Couldn't open the link. Go to <uri> in your
// browser." in the language in scope.
runtime::Task<void> openLinkOrShowError(QWidget *context, QUrl uri);

// The same, started without waiting for it (a button's press).
void startOpeningLink(QWidget *context, const QUrl &uri);

} // namespace velmor
