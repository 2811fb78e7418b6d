#include "ui/common/environment_views.h"

#include "l10n/app_localizations.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QUrl>

namespace velmor {

namespace {

// The beta and in-progress amber of both looks, and the primary text of each look.
const QColor kAmber(0xFF, 0xA0, 0x00);
const QColor kPrimaryTextDark(0xE6, 0xED, 0xF3);
const QColor kPrimaryTextLight(0x1F, 0x23, 0x28);

std::optional<AppEnvironment> buildEnvironment() {
    try {
        return AppEnvironment::resolve();
    } catch (...) {
        return std::nullopt;
    }
}

QString effectiveBackend() {
    try {
        return AppEnvironment::effectiveBackendBaseUrl();
    } catch (...) {
        return QString();
    }
}

QFont monoFont(int pixelSize, QFont::Weight weight) {
    QFont font(QStringLiteral("JetBrains Mono"));
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

} // namespace

EnvironmentBadge::EnvironmentBadge(QWidget *parent)
    : EnvironmentBadge(buildEnvironment().value_or(AppEnvironment::production()), parent) {}

EnvironmentBadge::EnvironmentBadge(AppEnvironment environment, QWidget *parent) : QLabel(parent) {
    setObjectName(QString::fromLatin1(object_names::kEnvironmentBadge));
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    QFont font = this->font();
    font.setPointSizeF(12);
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
    setFont(font);
    setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(255, 160, 0, 41); border: 1px solid %1;"
                                 " border-radius: %2px; padding: 2px 10px; }")
                      .arg(kAmber.name())
                      .arg(QFontMetrics(font).height() / 2 + 3));
    retranslate();
    if (environment != AppEnvironment::beta()) {
        hide();
    }
}

void EnvironmentBadge::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QLabel::changeEvent(event);
}

void EnvironmentBadge::retranslate() {
    const QString text = AppLocalizations::of()->environmentBadgeBeta();
    setText(text);
    setAccessibleName(text);
}

EnvironmentHostRow::EnvironmentHostRow(bool dark, QWidget *parent)
    : EnvironmentHostRow(dark, buildEnvironment().value_or(AppEnvironment::production()), effectiveBackend(),
                         parent) {}

EnvironmentHostRow::EnvironmentHostRow(bool dark, AppEnvironment environment, QString backendAddress,
                                       QWidget *parent)
    : QWidget(parent), label_(new QLabel(this)), host_(new QLabel(this)) {
    setObjectName(QString::fromLatin1(object_names::kEnvironmentHostRow));
    label_->setObjectName(QString::fromLatin1(object_names::kEnvironmentHostLabel));
    host_->setObjectName(QString::fromLatin1(object_names::kEnvironmentHostValue));
    label_->setTextFormat(Qt::PlainText);
    host_->setTextFormat(Qt::PlainText);
    QFont labelFont = label_->font();
    labelFont.setPixelSize(14);
    label_->setFont(labelFont);
    label_->setForegroundRole(QPalette::PlaceholderText);
    host_->setFont(monoFont(14, QFont::Medium));
    host_->setAlignment(Qt::AlignVCenter | Qt::AlignTrailing);
    host_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPalette palette = host_->palette();
    palette.setColor(QPalette::WindowText, environment == AppEnvironment::beta() ? kAmber
                                           : dark                                ? kPrimaryTextDark
                                                                                 : kPrimaryTextLight);
    host_->setPalette(palette);
    fullHost_ = hostOf(backendAddress, environment.host());
    host_->setAccessibleName(fullHost_);
    host_->setToolTip(fullHost_);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label_);
    layout->addWidget(host_, 1);
    retranslate();
    elide();
}

QString EnvironmentHostRow::hostOf(const QString &address, const QString &fallback) {
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty()) {
        return url.host();
    }
    return fallback;
}

QString EnvironmentHostRow::shownHost() const {
    return fullHost_;
}

void EnvironmentHostRow::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void EnvironmentHostRow::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    elide();
}

void EnvironmentHostRow::retranslate() {
    const QString text = AppLocalizations::of()->environmentHostLabel();
    label_->setText(text);
    label_->setAccessibleName(text);
}

void EnvironmentHostRow::elide() {
    host_->setText(host_->fontMetrics().elidedText(fullHost_, Qt::ElideRight, std::max(0, host_->width())));
}

} // namespace velmor
