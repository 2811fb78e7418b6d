/*
 * Shows which environment the build talks to: a badge visible only for beta, and a row with the
 * backend's host. The short constructors look up the build's environment and pass it to the full
 * ones, falling back to production when the lookup throws. Both widgets reload their text on a
 * language change. The row keeps the full host in fullHost_ and cuts a copy to the label's width,
 * so every resize starts from the complete name.
 */
#include "ui/common/environment_views.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "design/typography.h"
#include "l10n/app_localizations.h"
#include "ui/object_names.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QUrl>

namespace velmor {

namespace {

// Letter spacing of the badge's text, in logical pixels.
constexpr qreal kBadgeLetterSpacing = 0.3;
// The badge's fill: its colour at this opacity.
constexpr double kBadgeFillOpacity = 0.16;

// Turns a thrown error into no value, so a configuration that does not resolve cannot stop a
// widget from being built.
std::optional<AppEnvironment> buildEnvironment() {
    try {
        return AppEnvironment::resolve();
    } catch (...) {
        return std::nullopt;
    }
}

// On an error the address is empty, which hostOf answers with the environment's own host.
QString effectiveBackend() {
    try {
        return AppEnvironment::effectiveBackendBaseUrl();
    } catch (...) {
        return QString();
    }
}

} // namespace

EnvironmentBadge::EnvironmentBadge(QWidget *parent)
    : EnvironmentBadge(buildEnvironment().value_or(AppEnvironment::production()), parent) {}

EnvironmentBadge::EnvironmentBadge(AppEnvironment environment, QWidget *parent) : QLabel(parent) {
    setObjectName(QString::fromLatin1(object_names::kEnvironmentBadge));
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    QFont font = design::VelmorTypography::font(design::TypeSize::label, design::FontWeight::semibold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, kBadgeLetterSpacing);
    setFont(font);
    const QColor amber = design::VelmorTheme::current().colors.inProgress;
    const QColor fill = design::ThemeColors::withOpacity(amber, kBadgeFillOpacity);
    // The pill's radius depends on the height, which is not laid out yet, so it is worked out from
    // the font plus the top and bottom padding.
    const int height = QFontMetrics(font).height() + 2 * design::Spacing::xxs;
    // Each arg call fills the lowest marker left, so the calls must stay in the order of the
    // numbers. The first fills both places of %1, the text and the border.
    setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2, %3, %4, %5); border: %6px solid %1;"
                                 " border-radius: %7px; padding: %8px %9px; }")
                      .arg(amber.name())
                      .arg(fill.red())
                      .arg(fill.green())
                      .arg(fill.blue())
                      .arg(fill.alpha())
                      .arg(design::Stroke::hairline)
                      .arg(design::Radius::pill(height))
                      .arg(design::Spacing::xxs)
                      .arg(design::Spacing::sm));
    retranslate();
    // An explicit hide also holds when the parent is shown later, so outside beta the badge stays
    // out of sight without its owner's help.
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
    : EnvironmentHostRow(dark, buildEnvironment().value_or(AppEnvironment::production()), effectiveBackend(), parent) {}

EnvironmentHostRow::EnvironmentHostRow(bool dark, AppEnvironment environment, QString backendAddress, QWidget *parent)
    : QWidget(parent),
      label_(new QLabel(this)),
      host_(new QLabel(this)) {
    setObjectName(QString::fromLatin1(object_names::kEnvironmentHostRow));
    label_->setObjectName(QString::fromLatin1(object_names::kEnvironmentHostLabel));
    host_->setObjectName(QString::fromLatin1(object_names::kEnvironmentHostValue));
    label_->setTextFormat(Qt::PlainText);
    host_->setTextFormat(Qt::PlainText);
    // The colours are chosen once from `dark`; changeEvent handles only language and direction, so
    // another theme needs a new row.
    const design::ThemeColors colors = design::ThemeColors::make(dark);
    label_->setFont(design::VelmorTypography::font(design::TypeSize::body));
    QPalette labelPalette = label_->palette();
    labelPalette.setColor(QPalette::WindowText, colors.textSecondary);
    label_->setPalette(labelPalette);
    host_->setFont(design::VelmorTypography::mono(design::TypeSize::body, design::FontWeight::medium));
    // The text's width is ignored in the layout, so a long host is cut instead of widening the
    // row, and the cut text does not affect the width it was cut for.
    host_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPalette palette = host_->palette();
    palette.setColor(QPalette::WindowText,
                     environment == AppEnvironment::beta() ? colors.inProgress : colors.textPrimary);
    host_->setPalette(palette);
    // Must be set before the first elide, which reads it. The accessible name and tooltip carry
    // the full host even when the label shows a shortened one.
    fullHost_ = hostOf(backendAddress, environment.host());
    host_->setAccessibleName(fullHost_);
    host_->setToolTip(fullHost_);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label_);
    layout->addWidget(host_, 1);
    retranslate();
    alignHost();
    elide();
}

// An address without a scheme parses as a plain path with no host, so it gives the fallback, as do
// empty and malformed text.
QString EnvironmentHostRow::hostOf(const QString &address, const QString &fallback) {
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty()) {
        return url.host();
    }
    return fallback;
}

// Returns the full host, not the text the label may have shortened.
QString EnvironmentHostRow::shownHost() const {
    return fullHost_;
}

void EnvironmentHostRow::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        retranslate();
    } else if (event->type() == QEvent::LayoutDirectionChange) {
        alignHost();
    }
    QWidget::changeEvent(event);
}

void EnvironmentHostRow::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The host's share of the row changes with its width, so the text is cut again.
    elide();
}

void EnvironmentHostRow::retranslate() {
    const QString text = AppLocalizations::of()->environmentHostLabel();
    label_->setText(text);
    label_->setAccessibleName(text);
}

void EnvironmentHostRow::alignHost() {
    // A label aligns to its text's own direction, so a Latin host would sit beside the Arabic
    // label instead of at the row's end: the side is given absolutely.
    const Qt::Alignment end = layoutDirection() == Qt::RightToLeft ? Qt::AlignLeft : Qt::AlignRight;
    host_->setAlignment(Qt::AlignVCenter | Qt::AlignAbsolute | end);
}

void EnvironmentHostRow::elide() {
    // Cutting from fullHost_ and not from the label's text lets the name grow back when the row
    // widens. The lower bound keeps the width from going negative.
    host_->setText(host_->fontMetrics().elidedText(fullHost_, Qt::ElideRight, std::max(0, host_->width())));
}

} // namespace velmor
