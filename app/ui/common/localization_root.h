#pragma once

#include "l10n/app_localizations.h"

#include <QObject>

#include <memory>
#include <optional>

namespace velmor {

// The language of the whole library: the catalogue in scope, the layout direction (right to
// left for Arabic) and the texts of every view, re-read in place when the language changes.
// Follows the device's languages unless a locale is chosen.
class LocalizationRoot : public QObject {
    Q_OBJECT
public:
    explicit LocalizationRoot(QObject *parent = nullptr);
    ~LocalizationRoot() override;

    // The chosen locale (resolved against the supported ones), or none for the device's.
    void setOverride(std::optional<AppLocale> locale);
    const AppLocale &locale() const { return applied_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void apply();

    LocalizationScope scope_;
    std::optional<AppLocale> override_;
    AppLocale applied_;
};

} // namespace velmor
