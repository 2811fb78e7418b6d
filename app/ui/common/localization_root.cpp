#include "ui/common/localization_root.h"

#include "design/typography_language.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace velmor {

LocalizationRoot::LocalizationRoot(QObject *parent) : QObject(parent), scope_(nullptr) {
    if (qApp) {
        qApp->installEventFilter(this);
    }
    apply();
}

LocalizationRoot::~LocalizationRoot() {
    if (qApp) {
        qApp->removeEventFilter(this);
    }
}

void LocalizationRoot::setOverride(std::optional<AppLocale> locale) {
    override_ = std::move(locale);
    apply();
}

bool LocalizationRoot::eventFilter(QObject *watched, QEvent *event) {
    // The device's languages changed: they decide while nothing is chosen.
    if (watched == qApp && event->type() == QEvent::LocaleChange && !override_) {
        apply();
    }
    return false;
}

void LocalizationRoot::apply() {
    const auto &supported = AppLocalizations::supportedLocales();
    const AppLocale resolved = override_ ? resolveAppLocale(QList<AppLocale>{*override_}, supported)
                                         : resolveAppLocale(deviceLocales(), supported);
    const bool first = !scope_.catalogue();
    if (!first && resolved == applied_) {
        return;
    }
    applied_ = resolved;
    scope_.setCatalogue(lookupAppLocalizations(resolved));
    design::followLanguage();
    const Qt::LayoutDirection direction =
        resolved.languageCode() == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight;
    if (QGuiApplication::layoutDirection() != direction) {
        QGuiApplication::setLayoutDirection(direction);
    }
    if (first) {
        return;
    }
    // Every view reads its texts again in place, on the next turn (never inside a view's own
    // constructor); a window passes the change on to everything inside it.
    for (QWidget *window : QApplication::topLevelWidgets()) {
        QCoreApplication::postEvent(window, new QEvent(QEvent::LanguageChange));
    }
}

} // namespace velmor
