/*
 * Shows the language in use as a settings row and offers the choices in a slide-over panel. Both
 * widgets listen to the same settings state and redraw from it, so a press does not move the check
 * mark itself. A press goes through choose() to the coroutine runChoose(), which awaits setLocale
 * and then closes the modal, or shows a toast on failure. The panel rebuilds its option rows on
 * every redraw, so pointers to them do not outlast the next one.
 */
#include "ui/settings/language_panel.h"

#include "design/icons.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "ui/common/focus_ring.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/common/settings_rows.h"
#include "ui/common/slide_over_modal.h"
#include "ui/common/text_block.h"
#include "ui/common/toast.h"
#include "ui/object_names.h"
#include "ui/settings/language_model.h"
#include "ui/settings/settings_card.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace velmor {

namespace {

// The key and name suffix of the option that stores no code. It shares the options_ map with the
// language codes, so it must differ from all of them.
constexpr const char *kDeviceOption = "device";

QString optionName(const QString &code) {
    return QString::fromLatin1(object_names::kLanguageOptionPrefix) + code;
}

// The app's language as a BCP 47 tag for the system's formats: "zh_Hant" becomes "zh-Hant".
QString layoutLocaleTag(const QString &code) {
    AppLocale locale = localeOfArbStem(code);
    return locale.hasScript() ? locale.languageCode() + QLatin1Char('-') + locale.scriptCode() : locale.languageCode();
}

} // namespace

std::optional<QList<AppLocale>> LanguageSources::preferred() const {
    // Calling an empty std::function would throw, so it is tested first.
    if (deviceLocales) {
        return deviceLocales();
    }
    // The qualification is needed: inside this struct the plain name means the member, which is
    // empty here.
    return velmor::deviceLocales();
}

// --- The row ------------------------------------------------------------------------------------

LanguageSelector::LanguageSelector(LanguageSources sources, QWidget *parent)
    : QWidget(parent),
      sources_(std::move(sources)) {
    auto *layout = new QVBoxLayout(this);
    // Leaves a hairline free on each side, so the row does not cover the border drawn in
    // paintEvent().
    layout->setContentsMargins(design::Stroke::hairline, design::Stroke::hairline, design::Stroke::hairline,
                               design::Stroke::hairline);
    row_ = new AccountActionRow(
        QString(), [this] { open(); }, design::Icon::translate, QString(), false, this);
    row_->inkWell()->setObjectName(QString::fromLatin1(object_names::kLanguageSelector));
    layout->addWidget(row_);
    const auto guard = liveness_.guard();
    // The callback holds a bare this, so the guard is tested before anything of the widget is
    // used. The member liveness_ is declared after subscription_ and is therefore destroyed first.
    subscription_ = sources_.settings->listen([this, guard](const SettingsState &) {
        if (guard) {
            render();
        }
    });
    render();
}

void LanguageSelector::render() {
    const AppLocalizations &t = *AppLocalizations::of();
    row_->setTexts(t.settingsLanguageRowTitle(),
                   language_model::selectorSubtitle(sources_.settings->state().localeCode, t, sources_.preferred()));
}

void LanguageSelector::open() {
    // The panel gets its own copy of the sources. It shares the settings holder through the
    // shared_ptr and does not reach back into this row.
    auto *panel = new LanguagePanel(sources_);
    (void)SlideOverModal::show(this, AppLocalizations::of()->settingsLanguageRowTitle(), design::Icon::translate,
                               panel);
}

void LanguageSelector::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), design::Radius::largeCard, c.surface, c.border, design::Stroke::hairline);
}

void LanguageSelector::changeEvent(QEvent *event) {
    // Only the texts need renewing here; the colours of the box are read afresh each time it is
    // painted.
    if (kit::isLanguageChange(event)) {
        render();
    }
    QWidget::changeEvent(event);
}

// --- The panel ----------------------------------------------------------------------------------

LanguagePanel::LanguagePanel(LanguageSources sources, QWidget *parent) : QWidget(parent), sources_(std::move(sources)) {
    setObjectName(QString::fromLatin1(object_names::kLanguagePanel));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(design::Spacing::xl, design::Spacing::xl, design::Spacing::xl, design::Spacing::xl);
    column_->setSpacing(design::Spacing::m);

    // Stored in a QWidget pointer, as listCard_ is. The static_casts in render() are valid only
    // while both hold a SettingsCard.
    deviceCard_ = new SettingsCard(design::Radius::box, SettingsCard::Fill::page, this);
    column_->addWidget(deviceCard_);

    heading_ = makePanelLabel(this, object_names::kLanguagePanelHeading);
    column_->addWidget(heading_);

    search_ = new QLineEdit(this);
    search_->setObjectName(QString::fromLatin1(object_names::kLanguageSearch));
    search_->setFont(kit::brandFont(int(design::TypeSize::body)));
    search_->setClearButtonEnabled(false);
    // The icon stays empty until render() sets it, since its colour depends on the current look.
    searchIcon_ = search_->addAction(QIcon(), QLineEdit::LeadingPosition);
    // Each edit rebuilds the option rows. The field itself is not rebuilt, so the text and cursor
    // stay.
    connect(search_, &QLineEdit::textChanged, this, [this] { render(); });
    column_->addWidget(search_);

    listCard_ = new SettingsCard(design::Radius::box, SettingsCard::Fill::page, this);
    column_->addWidget(listCard_);
    noMatches_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::body)), object_names::kLanguageNoMatches);
    noMatches_->setWordWrap(true);
    column_->addWidget(noMatches_);
    column_->addStretch(1);

    const auto guard = liveness_.guard();
    // Subscribed only after the widgets above exist, because render() uses them all.
    subscription_ = sources_.settings->listen([this, guard](const SettingsState &) {
        if (guard) {
            render();
        }
    });
    render();
}

QStringList LanguagePanel::shownCodes() const {
    return shown_;
}

TvFocusInkWell *LanguagePanel::option(const QString &code) const {
    // A code that is filtered out gives null. Do not keep the pointer: the next render() schedules
    // the row for deletion.
    return options_.value(code);
}

TvFocusInkWell *LanguagePanel::makeOption(const QString &code, const QString &title, const QString &subtitle,
                                          bool selected, const QString &titleLocale, QWidget *parent) {
    const auto &c = kit::colors();
    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(design::Spacing::l, design::Spacing::m, design::Spacing::l, design::Spacing::m);
    row->setSpacing(design::Spacing::m);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(design::Spacing::xxs / 2);
    auto *titleLabel = new TextBlock(content);
    titleLabel->setFont(kit::brandFont(int(design::TypeSize::body), design::FontWeight::medium));
    titleLabel->setText(title);
    if (!titleLocale.isEmpty()) {
        // Marks the language the name is written in, as Japanese and the two Chinese names share
        // characters whose shapes differ. The device option passes no locale and keeps the
        // inherited one.
        titleLabel->setLocale(QLocale(titleLocale));
    }
    kit::setTextColour(*titleLabel, c.textPrimary);
    texts->addWidget(titleLabel);
    if (!subtitle.isEmpty()) {
        auto *subtitleLabel = new TextBlock(content);
        subtitleLabel->setFont(kit::brandFont(int(design::TypeSize::label)));
        subtitleLabel->setText(subtitle);
        kit::setTextColour(*subtitleLabel, c.textSecondary);
        texts->addWidget(subtitleLabel);
    }
    row->addLayout(texts, 1);
    auto *check = new QLabel(content);
    // The size is fixed even without a pixmap, so the texts have the same width whether or not the
    // option is selected.
    check->setFixedSize(design::IconSize::large, design::IconSize::large);
    if (selected) {
        check->setPixmap(design::iconPixmap(design::Icon::checkCircle, design::IconSize::large,
                                            design::VelmorTheme::dark().colors.accent));
    }
    row->addWidget(check, 0, Qt::AlignVCenter);

    // Translates the option's key into what gets stored: "device" becomes no choice, "fr" stays
    // "fr". The press handler captures this by value because it runs long after this call has
    // returned.
    const std::optional<QString> choice = code == QLatin1String(kDeviceOption) ? std::nullopt : std::optional(code);
    auto *well = new TvFocusInkWell(
        design::Radius::box, [this, choice] { choose(choice); }, content, parent);
    well->setObjectName(optionName(code));
    well->setAccessibleName(title);
    well->setAccessibleDescription(subtitle);
    // One of a set, checked by the stored choice alone: a press stores a choice, it flips nothing.
    makeAccessibleLeaf(*well, QAccessible::RadioButton);
    setAccessibleChecked(*well, selected);
    options_.insert(code, well);
    return well;
}

void LanguagePanel::render() {
    const AppLocalizations &t = *AppLocalizations::of();
    const auto &c = kit::colors();
    // A stored code that is not offered counts as none, so the device option is checked instead of
    // no option at all.
    const std::optional<QString> chosen = language_model::knownChoice(sources_.settings->state().localeCode);
    const QString deviceName = language_model::deviceLanguageName(sources_.preferred());
    // Keyboard focus stays on the option it was on across a redraw.
    QString focusedCode;
    // Must run before the rows are hidden, since hiding a widget takes its focus away.
    for (auto it = options_.cbegin(); it != options_.cend(); ++it) {
        if (it.value()->hasFocus()) {
            focusedCode = it.key();
        }
    }
    // Emptied before the rows go, so that option() cannot hand out one that is about to be
    // deleted.
    options_.clear();
    for (SettingsCard *card : {static_cast<SettingsCard *>(deviceCard_), static_cast<SettingsCard *>(listCard_)}) {
        // takeAt() hands the layout item to the caller, and deleting the item does not delete its
        // widget. Both have to be disposed of here.
        while (QLayoutItem *item = card->rows()->takeAt(0)) {
            if (QWidget *widget = item->widget()) {
                widget->hide();
                // Deletion waits for the event loop because a redraw can begin in a row's own
                // press handler. Until then hide() keeps the old row off the screen.
                widget->deleteLater();
            }
            delete item;
        }
    }
    static_cast<SettingsCard *>(deviceCard_)
        ->addRow(makeOption(QString::fromLatin1(kDeviceOption), t.settingsLanguageSystem(),
                            t.languagePanelDeviceOnDevice(deviceName), !chosen, QString(), deviceCard_),
                 false);

    heading_->setText(t.languagePanelLanguagesTitle());
    heading_->setAccessibleName(heading_->text());
    kit::setTextColour(*heading_, c.textSecondary);
    search_->setPlaceholderText(t.languagePanelSearchHint());
    search_->setAccessibleName(t.languagePanelSearchHint());
    searchIcon_->setIcon(design::icon(design::Icon::search, c.textSecondary));

    shown_ = language_model::matchingCodes(search_->text(), t);
    for (const QString &code : shown_) {
        const QString endonym = language_model::endonymOf(code);
        const QString inApp = language_model::nameInAppLanguage(t, code);
        // The second line is dropped when it would repeat the title, as for German in a German
        // catalogue. Comparing chosen with code is false when there is no choice.
        static_cast<SettingsCard *>(listCard_)->addRow(makeOption(code, endonym, inApp == endonym ? QString() : inApp,
                                                                  chosen == code, layoutLocaleTag(code), listCard_),
                                                       true);
    }
    // The list and the message swap places: exactly one of them is set visible.
    listCard_->setVisible(!shown_.isEmpty());
    noMatches_->setVisible(shown_.isEmpty());
    noMatches_->setText(t.languagePanelNoMatches(search_->text().trimmed()));
    kit::setTextColour(*noMatches_, c.textSecondary);
    // With no focused option the key is empty and finds nothing, so focus stays in the search
    // field while the user types. An option that the search has removed is not found either.
    if (TvFocusInkWell *again = options_.value(focusedCode)) {
        again->setFocus();
    }
}

void LanguagePanel::choose(std::optional<QString> code) {
    // While one choice is being stored, further presses are dropped, not queued.
    if (choosing_) {
        return;
    }
    // Set before the coroutine starts; runChoose() clears it on success and on failure if the
    // panel still exists.
    choosing_ = true;
    runtime::spawn(runChoose(std::move(code)), QStringLiteral("language choice"));
}

runtime::Task<void> LanguagePanel::runChoose(std::optional<QString> code) {
    // Taken before the first suspension. The panel can be destroyed during the wait, and after it
    // no member may be touched until the guard has been tested.
    const auto guard = liveness_.guard();
    // The panel that holds this, taken before anything else.
    const QPointer<SlideOverModal> modal(SlideOverModal::of(this));
    try {
        co_await sources_.setLocale(std::move(code));
    } catch (...) {
        // The choice was not stored: the language stays and the panel stays open.
        if (guard) {
            // Lets the user choose again after the failure. If the panel is gone, the failure ends
            // here without a toast.
            choosing_ = false;
            (void)showToast(this, AppLocalizations::of()->settingsChangeFailed());
        }
        co_return;
    }
    if (!guard) {
        co_return;
    }
    choosing_ = false;
    // Null when the panel was not inside a modal or the modal has been deleted meanwhile.
    if (modal) {
        modal->closeWith();
    }
}

void LanguagePanel::changeEvent(QEvent *event) {
    // A look change needs a full redraw too, because render() and makeOption() set label and icon
    // colours as fixed values.
    if (kit::isLanguageChange(event) || kit::isLookChange(event)) {
        render();
    }
    QWidget::changeEvent(event);
}

} // namespace velmor
