/*
 * Shows the two first-run questions as cards and turns a click into an optional bool. A
 * FirstRunDialogs method builds a card and passes it to ask, which opens it on the context
 * widget's overlay host and waits; a click runs PromptCard::answer, which closes the card on that
 * host with true or false. An empty result means that no answer was given, which callers must keep
 * apart from false. The two buttons shrink their labels together when a text is too long for its
 * half of the row.
 */
#include "ui/main/first_run_dialogs.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "ui/common/focus_ring.h"
#include "ui/common/kit_accessibility.h"
#include "ui/common/kit_style.h"
#include "ui/object_names.h"

#include <QAccessible>
#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace velmor {

using design::ControlSize;
using design::Radius;
using design::Spacing;

namespace {

constexpr int kCardMaxWidth = 420;
constexpr int kShadowBlur = 24;
constexpr int kShadowOffset = 4;
constexpr double kShadowOpacity = 0.18;

constexpr int kSmallestLabel = 10;

// A button whose label stays on one line, made smaller until it fits. Paired buttons share the
// smaller of their two sizes, so one row of answers reads in one size.
class FittedButton final : public QPushButton {
public:
    // Needs a font sized in pixels: fittingSize counts down from pixelSize(), which is -1 for a
    // font sized in points.
    FittedButton(QFont font, QWidget *parent) : QPushButton(parent), base_(std::move(font)) { setFont(base_); }

    void pairWith(FittedButton *other) {
        partner_ = other;
        other->partner_ = this;
    }

    void setLabel(const QString &text) {
        setText(text);
        setAccessibleName(text);
        // Before its first layout the width is not yet its own.
        if (isVisible()) {
            fit();
        }
    }

protected:
    void resizeEvent(QResizeEvent *event) override {
        QPushButton::resizeEvent(event);
        fit();
    }

private:
    // The largest size up to the base one at which the label fits inside the style's padding,
    // with a little room to spare.
    int fittingSize() const {
        const int room = width() - 2 * (Spacing::l + Spacing::xs);
        QFont fitted = base_;
        int size = base_.pixelSize();
        // The size is checked first, so the loop ends at 10 even when the label is still too wide,
        // and a base size of 10 or less is never reduced.
        while (size > kSmallestLabel && QFontMetrics(fitted).horizontalAdvance(text()) > room) {
            fitted.setPixelSize(--size);
        }
        return size;
    }

    // Measures each button from its own base font and gives both the smaller result: if one label
    // fits at 13 pixels and the other only at 11, both get 11. Either button can start this, since
    // the partner's font is set here too.
    void fit() {
        const int size = partner_ ? std::min(fittingSize(), partner_->fittingSize()) : fittingSize();
        for (FittedButton *button : {this, partner_}) {
            if (!button) {
                continue;
            }
            QFont fitted = button->base_;
            fitted.setPixelSize(size);
            if (fitted != button->font()) {
                button->setFont(fitted);
            }
        }
    }

    // Kept unshrunk, so each fit starts from the full size and the label can grow back when the
    // button widens or its text gets shorter.
    QFont base_;
    FittedButton *partner_ = nullptr;
};

// Takes over a card that has no parent: without a host nothing else would delete it, so that is
// done here before the empty result is returned.
runtime::Task<std::optional<bool>> ask(QWidget *context, PromptCard *card) {
    OverlayHost *host = OverlayHost::of(context);
    if (!host) {
        delete card;
        co_return std::nullopt;
    }
    const QVariant answer = co_await host->open(card, OverlayOptions{.kind = OverlayKind::dialog});
    // toBool() would turn an invalid QVariant into false, the same as a real false answer, so a
    // card closed without an answer is told apart first.
    if (!answer.isValid()) {
        co_return std::nullopt;
    }
    co_return answer.toBool();
}

} // namespace

PromptCard::PromptCard(Names names, std::function<Texts()> texts, bool outlinedAnswer, QWidget *parent)
    : QWidget(parent),
      texts_(std::move(texts)) {
    setObjectName(QString::fromLatin1(names.card));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(Spacing::xxl, Spacing::xxl, Spacing::xxl, Spacing::xxl);
    column->setSpacing(Spacing::m);
    title_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::title), design::FontWeight::bold),
                             object_names::kPromptTitle);
    title_->setWordWrap(true);
    makeAccessibleHeading(*title_);
    body_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::bodyLarge)), object_names::kPromptBody);
    body_->setWordWrap(true);
    column->addWidget(title_);
    column->addWidget(body_);
    column->addSpacing(Spacing::s);
    auto *row = new QHBoxLayout;
    row->setSpacing(Spacing::m);
    // The labels take the toolkit's size of a button label; only the weights are the card's own.
    auto *outlined = new FittedButton(kit::brandFont(int(design::TypeSize::body), design::FontWeight::medium), this);
    auto *filled = new FittedButton(kit::brandFont(int(design::TypeSize::body), design::FontWeight::semibold), this);
    outlined->pairWith(filled);
    outlined_ = outlined;
    filled_ = filled;
    outlined_->setObjectName(QString::fromLatin1(names.outlined));
    filled_->setObjectName(QString::fromLatin1(names.filled));
    design::setButtonRole(*outlined_, design::ButtonRole::secondary);
    design::setButtonRole(*filled_, design::ButtonRole::primary);
    for (QPushButton *button : {outlined_, filled_}) {
        button->setFixedHeight(ControlSize::button);
        // Ignored keeps the label's width out of the layout, so with equal stretch the buttons
        // split the row evenly. Otherwise a long label could widen its button instead of being
        // shrunk.
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        row->addWidget(button, 1);
    }
    withTvFocus(*outlined_, kit::Corners::all(Radius::box), false);
    withTvFocus(*filled_, kit::Corners::all(Radius::box), true);
    column->addLayout(row);
    connect(outlined_, &QPushButton::clicked, this, [this, outlinedAnswer] { answer(outlinedAnswer); });
    connect(filled_, &QPushButton::clicked, this, [this, outlinedAnswer] { answer(!outlinedAnswer); });
    // The overlay host gives the card the focus when it opens: it goes to the filled button.
    setFocusProxy(filled_);
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(kShadowBlur);
    shadow->setOffset(0, kShadowOffset);
    setGraphicsEffect(shadow);
    // These come last because they use the labels, both buttons and the shadow; before
    // setGraphicsEffect, applyLook would find no effect to colour.
    applyTexts();
    applyLook();
}

QSize PromptCard::sizeHint() const {
    const int width = kCardMaxWidth;
    // The wrapped labels make the height depend on the width, so it is worked out for 420 pixels,
    // margins included.
    return {width, layout()->heightForWidth(width)};
}

void PromptCard::answer(bool value) {
    if (OverlayHost *host = OverlayHost::of(this)) {
        host->close(this, value);
    }
}

void PromptCard::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), Radius::largeCard, c.surface, c.border, design::Stroke::hairline);
}

void PromptCard::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { applyLook(); }, [this] { applyTexts(); });
    QWidget::changeEvent(event);
}

void PromptCard::applyTexts() {
    const Texts texts = texts_();
    setAccessibleName(texts.title);
    title_->setText(texts.title);
    title_->setAccessibleName(texts.title);
    body_->setText(texts.body);
    body_->setAccessibleName(texts.body);
    // The cast holds because the constructor makes both buttons as FittedButton. On a visible card
    // the first call still measures the partner's old label; the second refits both with the new
    // texts.
    static_cast<FittedButton *>(outlined_)->setLabel(texts.outlined);
    static_cast<FittedButton *>(filled_)->setLabel(texts.filled);
    // New text can wrap to a different number of lines, so the parent layout has to ask for
    // sizeHint again.
    updateGeometry();
}

void PromptCard::applyLook() {
    const auto &c = kit::colors();
    kit::setTextColour(*title_, c.textPrimary);
    kit::setTextColour(*body_, c.textSecondary);
    kit::setButtonTextColour(*outlined_, c.textSecondary);
    if (auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(graphicsEffect())) {
        shadow->setColor(design::ThemeColors::withOpacity(QColor(Qt::black), kShadowOpacity));
    }
    update();
}

PromptCard *makeKeepInTrayDialog(QWidget *parent) {
    return new PromptCard(
        {object_names::kKeepInTrayDialog, object_names::kKeepInTrayNotNow, object_names::kKeepInTrayKeep},
        [] {
            // Fetched inside the lambda, so a later call gets the language then in use. The last
            // two strings must stay in the order outlined, filled: swapped, each label would sit
            // on the opposite answer.
            const auto t = AppLocalizations::of();
            return PromptCard::Texts{t->trayPromptTitleMenuBar(), t->trayPromptHint(), t->trayPromptNotNow(),
                                     t->trayPromptKeepMenuBar()};
        },
        false, parent);
}

// Here the outlined button answers true, so true means turning the statistics off, not agreeing to
// them.
PromptCard *makeUsageStatisticsNotice(QWidget *parent) {
    return new PromptCard(
        {object_names::kUsageNotice, object_names::kUsageNoticeTurnOff, object_names::kUsageNoticeOk},
        [] {
            const auto t = AppLocalizations::of();
            return PromptCard::Texts{t->settingsUsageStatisticsTitle(), t->usageStatisticsNoticeBody(),
                                     t->usageStatisticsNoticeTurnOff(), t->buttonOk()};
        },
        true, parent);
}

runtime::Task<std::optional<bool>> FirstRunDialogs::showKeepInTray(QWidget *context) {
    return ask(context, makeKeepInTrayDialog());
}

runtime::Task<std::optional<bool>> FirstRunDialogs::showUsageStatisticsNotice(QWidget *context) {
    return ask(context, makeUsageStatisticsNotice());
}

} // namespace velmor
