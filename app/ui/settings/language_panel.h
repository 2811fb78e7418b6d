#pragma once

#include "blocs/settings/settings_cubit.h"
#include "l10n/locale_resolution.h"
#include "runtime/async.h"
#include "runtime/liveness.h"
#include "runtime/state_holder.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace velmor {

class AccountActionRow;
class TvFocusInkWell;

// What the language row and panel read and call.
struct LanguageSources {
    std::shared_ptr<runtime::StateHolder<SettingsState>> settings;
    // Stores the choice (none: follow the device) and switches the app's language.
    std::function<runtime::Task<void>(std::optional<QString>)> setLocale;
    // The device's preferred languages; the system's when empty.
    std::function<std::optional<QList<AppLocale>>()> deviceLocales;

    std::optional<QList<AppLocale>> preferred() const;
};

// The settings row that names the language in use and opens the language panel.
class LanguageSelector : public QWidget {
    Q_OBJECT
public:
    explicit LanguageSelector(LanguageSources sources, QWidget *parent = nullptr);

    AccountActionRow *row() const { return row_; }
    // Opens the panel over the window.
    void open();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void render();

    LanguageSources sources_;
    AccountActionRow *row_;
    runtime::Subscription subscription_;
    runtime::Liveness liveness_;
};

// The panel: the device's language, then the app's languages with a search field. A choice is
// stored and applied; the panel closes once that has completed.
class LanguagePanel : public QWidget {
    Q_OBJECT
public:
    explicit LanguagePanel(LanguageSources sources, QWidget *parent = nullptr);

    QLineEdit *searchField() const { return search_; }
    // The codes of the rows shown now, in order.
    QStringList shownCodes() const;
    // The option row of `code` ("device" for the device's language), or null.
    TvFocusInkWell *option(const QString &code) const;
    QLabel *noMatches() const { return noMatches_; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void render();
    void choose(std::optional<QString> code);
    runtime::Task<void> runChoose(std::optional<QString> code);
    TvFocusInkWell *makeOption(const QString &code, const QString &title, const QString &subtitle, bool selected,
                               const QString &titleLocale, QWidget *parent);

    LanguageSources sources_;
    QVBoxLayout *column_;
    QWidget *deviceCard_;
    QLabel *heading_;
    QLineEdit *search_;
    QAction *searchIcon_;
    QWidget *listCard_;
    QVBoxLayout *listLayout_;
    QLabel *noMatches_;
    QMap<QString, TvFocusInkWell *> options_;
    QStringList shown_;
    bool choosing_ = false;
    runtime::Subscription subscription_;
    runtime::Liveness liveness_;
};

} // namespace velmor
