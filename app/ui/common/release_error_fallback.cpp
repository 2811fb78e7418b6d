/*
 * Turns a view's failed construction into a short message instead of an exception that reaches the
 * caller. guard runs the build function and, once installFallback has been called, catches
 * whatever it throws, prints it, passes it to the hook and returns a label. The flag and the hook
 * are shared by the whole process and read without a lock. The label fetches its own text and
 * follows language changes.
 */
#include "ui/common/release_error_fallback.h"

#include "design/metrics.h"
#include "l10n/app_localizations.h"
#include "runtime/errors.h"
#include "ui/object_names.h"

#include <QDebug>
#include <QEvent>

namespace velmor {

namespace {

bool &installed() {
    static bool value = false;
    return value;
}

std::function<void(const FrameworkErrorDetails &)> &frameworkHook() {
    static std::function<void(const FrameworkErrorDetails &)> hook;
    return hook;
}

} // namespace

ReleaseErrorFallback::ReleaseErrorFallback(QWidget *parent) : QLabel(parent) {
    setObjectName(QString::fromLatin1(object_names::kReleaseErrorFallback));
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    setContentsMargins(design::Spacing::l, design::Spacing::l, design::Spacing::l, design::Spacing::l);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    retranslate();
}

void ReleaseErrorFallback::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QLabel::changeEvent(event);
}

// A build can fail before any language is in scope, so a missing catalogue is replaced by the
// English one rather than leaving the label empty.
void ReleaseErrorFallback::retranslate() {
    auto catalogue = AppLocalizations::maybeOf();
    if (!catalogue) {
        catalogue = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    }
    const QString text = catalogue->sectionLoadFailed();
    setText(text);
    setAccessibleName(text);
}

namespace build_failure {

void installFallback() {
    installed() = true;
}

bool fallbackInstalled() {
    return installed();
}

void setFrameworkErrorHook(std::function<void(const FrameworkErrorDetails &)> hook) {
    frameworkHook() = std::move(hook);
}

// The fallback has no parent, so the caller must place or delete it like the view it asked for. A
// null returned by the build function is not a failure and is passed on. With "home" as the name,
// the log line starts "Building home failed:" and the hook's context is "building home".
QWidget *guard(const std::function<QWidget *()> &build, const QString &what) {
    if (!installed()) {
        return build();
    }
    try {
        return build();
    } catch (...) {
        const auto error = std::current_exception();
        qDebug().noquote() << QStringLiteral("Building %1 failed: %2").arg(what, runtime::describeException(error));
        // No hook set means an empty function, which tests false, so the failure is then only
        // printed.
        if (const auto &hook = frameworkHook()) {
            try {
                hook(FrameworkErrorDetails{.exception = error,
                                           .library = QStringLiteral("widgets"),
                                           .context = QStringLiteral("building ") + what});
            } catch (...) {
                // Reporting must not take the fallback view down with it.
            }
        }
        return new ReleaseErrorFallback();
    }
}

} // namespace build_failure

} // namespace velmor
