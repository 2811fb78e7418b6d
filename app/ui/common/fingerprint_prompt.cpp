/*
 * Shows the state of a shared BiometricPrompt as a row inside a page. The constructor builds the
 * child widgets once and subscribes; from then on render() takes both the reason text and the
 * visibility from waitingReason. Cancel only passes the request to the prompt, and the row stays
 * until a state without a reason arrives. Fixed texts and colours are kept apart from that state:
 * retranslate() and applyLook() set them at construction and again on change events.
 */
#include "ui/common/fingerprint_prompt.h"

#include "blocs/auth/auth_cubit_biometric.h"
#include "design/metrics.h"
#include "design/theme.h"
#include "l10n/app_localizations.h"
#include "ui/common/busy_indicator.h"
#include "ui/common/kit_style.h"
#include "ui/common/text_block.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace velmor {

namespace {

constexpr int kIndicatorDiameter = 20;
constexpr int kIndicatorStroke = 2;
constexpr double kFillOpacity = 0.10;
constexpr double kBorderOpacity = 0.40;
constexpr qreal kLineHeight = 1.4;

// Leaves text and colour unset; render(), retranslate() and applyLook() supply them.
TextBlock *promptText(QWidget *parent, const char *objectName, design::FontWeight weight) {
    auto *text = new TextBlock(parent);
    text->setObjectName(QString::fromLatin1(objectName));
    text->setFont(kit::brandFont(int(design::TypeSize::body), weight));
    text->setLineHeight(kLineHeight);
    text->setWordWrap(true);
    return text;
}

} // namespace

FingerprintPrompt::FingerprintPrompt(std::shared_ptr<BiometricPrompt> prompt, QWidget *parent)
    : QWidget(parent),
      prompt_(std::move(prompt)) {
    setObjectName(QString::fromLatin1(object_names::kFingerprintPrompt));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(design::Spacing::m, design::Spacing::sm, design::Spacing::xs, design::Spacing::sm);
    row->setSpacing(design::Spacing::sm);
    busy_ = new BusyIndicator(kIndicatorDiameter, kIndicatorStroke, this);
    row->addWidget(busy_, 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(design::Spacing::xxs);
    reason_ = promptText(this, object_names::kFingerprintPromptReason, design::FontWeight::semibold);
    hint_ = promptText(this, object_names::kFingerprintPromptHint, design::FontWeight::regular);
    texts->addWidget(reason_);
    texts->addWidget(hint_);
    row->addLayout(texts, 1);
    cancel_ = new QPushButton(this);
    cancel_->setObjectName(QString::fromLatin1(object_names::kFingerprintPromptCancel));
    design::setButtonRole(*cancel_, design::ButtonRole::text);
    cancel_->setMinimumHeight(design::ControlSize::minTarget);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (prompt_) {
            prompt_->cancel();
        }
    });
    row->addWidget(cancel_, 0, Qt::AlignVCenter);
    // Both calls dereference reason_, hint_ or cancel_, so they must come after every child has
    // been built.
    retranslate();
    applyLook();
    if (prompt_) {
        // The current state is rendered as well as listened for, so a wait that began before this
        // widget existed appears without needing another change.
        subscription_ = prompt_->listen([this](const BiometricPromptState &state) { render(state); });
        render(prompt_->state());
    } else {
        // Without a prompt nothing calls render(), so the row has to be hidden here.
        hide();
    }
}

FingerprintPrompt::~FingerprintPrompt() {
    // The prompt is shared and can outlive this widget, so it is cancelled only while busy. In the
    // destructor body the labels and the subscription still exist, so a state reported from within
    // cancel() can still be rendered.
    if (prompt_ && prompt_->state().busy) {
        prompt_->cancel();
    }
}

QString FingerprintPrompt::reason() const {
    return reason_->text();
}

void FingerprintPrompt::render(const BiometricPromptState &state) {
    reason_->setText(state.waitingReason.value_or(QString()));
    setAccessibleName(reason_->text());
    // Read before setVisible() changes it. Only the step from hidden to shown scrolls the page; a
    // new reason in a row already on display leaves the scroll position alone.
    const bool appears = state.waitingReason.has_value() && isHidden();
    setVisible(state.waitingReason.has_value());
    if (appears) {
        // Below the fold of a scrolled page it would wait unseen: brought into view once laid out.
        QTimer::singleShot(0, this, [this] {
            // Walks up to the nearest enclosing scroll area and stops there. Because the row is
            // the timer's context object, the call is dropped if the row is destroyed first.
            for (QWidget *above = parentWidget(); above; above = above->parentWidget()) {
                if (auto *area = qobject_cast<QScrollArea *>(above)) {
                    area->ensureWidgetVisible(this, 0, design::Spacing::l);
                    return;
                }
            }
        });
    }
}

void FingerprintPrompt::retranslate() {
    const AppLocalizations &t = *AppLocalizations::of();
    hint_->setText(t.biometricTouchReader());
    setAccessibleDescription(hint_->text());
    cancel_->setText(t.commonCancelButton());
    cancel_->setAccessibleName(cancel_->text());
}

void FingerprintPrompt::applyLook() {
    const auto &c = kit::colors();
    kit::setTextColour(*reason_, c.textPrimary);
    kit::setTextColour(*hint_, c.textSecondary);
    kit::setTextColour(*cancel_, c.accent);
    update();
}

void FingerprintPrompt::changeEvent(QEvent *event) {
    kit::followChange(
        event, [this] { applyLook(); }, [this] { retranslate(); });
    QWidget::changeEvent(event);
}

void FingerprintPrompt::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QColor accent = kit::colors().accent;
    // Fill and border are the same accent at 10 % and 40 %, read at paint time, so the update() in
    // applyLook() is enough to recolour the box.
    kit::paintBox(painter, QRectF(rect()), design::Radius::box, design::ThemeColors::withOpacity(accent, kFillOpacity),
                  design::ThemeColors::withOpacity(accent, kBorderOpacity), design::Stroke::hairline);
}

} // namespace velmor
