#include "ui/settings/licences_dialog.h"

#include "design/metrics.h"
#include "design/theme.h"
#include "design/typography.h"
#include "l10n/app_localizations.h"
#include "navigation/overlay_host.h"
#include "ui/common/kit_style.h"
#include "ui/object_names.h"

#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmor {

namespace {

// The preferred size given by sizeHint(), not a limit; the text area takes the spare height.
constexpr int kWidth = 640;
constexpr int kHeight = 520;
// A copyright file larger than this is not one.
constexpr qint64 kMaxFileSize = 1 << 20;

} // namespace

const QStringList &LicencesDialog::packages() {
    // Each name serves as a heading and as the directory name under /usr/share/doc, so it must
    // equal the installed package's name, number included. If the system carried ICU under another
    // number, "libicu72" would find no file.
    static const QStringList names{
        QStringLiteral("libqt6core6"),          QStringLiteral("libqt6gui6"),
        QStringLiteral("libqt6widgets6"),       QStringLiteral("libqt6network6"),
        QStringLiteral("libqt6dbus6"),          QStringLiteral("libqt6svg6"),
        QStringLiteral("libqcoro6core0"),       QStringLiteral("qtkeychain-qt6"),
        QStringLiteral("libsodium23"),          QStringLiteral("libicu72"),
        QStringLiteral("libqrencode4"),         QStringLiteral("libnftables1"),
        QStringLiteral("wireguard-go"),         QStringLiteral("fonts-manrope"),
        QStringLiteral("fonts-jetbrains-mono"), QStringLiteral("fonts-material-design-icons-iconfont"),
        QStringLiteral("fonts-fork-awesome"),   QStringLiteral("iso-flags-svg"),
        QStringLiteral("fonts-noto-core"),      QStringLiteral("fonts-noto-cjk"),
    };
    return names;
}

std::optional<QString> LicencesDialog::readInstalled(const QString &package) {
    QFile file(QStringLiteral("/usr/share/doc/") + package + QStringLiteral("/copyright"));
    // The size is checked before reading, so a huge file is refused, not cut short. The limit is
    // 1048576 bytes, and a file of exactly that size is still accepted. The QFile closes itself on
    // every return.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileSize) {
        return std::nullopt;
    }
    // Bytes that are not valid UTF-8 become replacement characters and do not make the read fail.
    // An empty file gives an empty string, which is different from none.
    return QString::fromUtf8(file.read(kMaxFileSize));
}

QString LicencesDialog::licencesText(const QString &version, const QStringList &packages, const Reader &read) {
    QString text = QStringLiteral("VelmorVPN ") + version + QStringLiteral("\n");
    for (const QString &package : packages) {
        // Every heading follows a blank line and is underlined to its own length: "libsodium23"
        // gets 11 equals signs.
        text += QStringLiteral("\n") + package + QStringLiteral("\n") + QString(package.size(), QLatin1Char('=')) +
                QStringLiteral("\n");
        // A package without a readable text keeps its heading, so it is still named in the list.
        if (const auto licence = read(package)) {
            // Trimming removes the file's own blank lines at both ends, which keeps the gaps
            // between sections even.
            text += licence->trimmed() + QStringLiteral("\n");
        }
    }
    return text;
}

LicencesDialog::LicencesDialog(const QString &version, Reader read, QWidget *parent) : QWidget(parent) {
    setObjectName(QString::fromLatin1(object_names::kLicencesDialog));
    const AppLocalizations &t = *AppLocalizations::of();
    const auto &c = kit::colors();
    setAccessibleName(t.settingsOpenSourceLicencesLink());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(design::Spacing::xxl, design::Spacing::xxl, design::Spacing::xxl, design::Spacing::xxl);
    column->setSpacing(design::Spacing::m);
    title_ = kit::plainLabel(this, kit::brandFont(int(design::TypeSize::title), design::FontWeight::bold));
    title_->setText(t.settingsOpenSourceLicencesLink());
    kit::setTextColour(*title_, c.textPrimary);
    column->addWidget(title_);
    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QString::fromLatin1(object_names::kLicencesText));
    text_->setReadOnly(true);
    text_->setFont(design::VelmorTypography::mono(design::TypeSize::label));
    // Set as plain text, so angle brackets around addresses in a licence show as written and are
    // not read as markup.
    text_->setPlainText(licencesText(version, packages(), read));
    text_->setAccessibleName(t.settingsOpenSourceLicencesLink());
    column->addWidget(text_, 1);
    close_ = new QPushButton(t.commonCloseTooltip(), this);
    close_->setObjectName(QString::fromLatin1(object_names::kLicencesClose));
    close_->setAccessibleName(close_->text());
    design::setButtonRole(*close_, design::ButtonRole::primary);
    connect(close_, &QPushButton::clicked, this, [this] {
        // Looked up at the click, not in the constructor, because the dialog is put into its host
        // only after it has been built. Without a host the click does nothing.
        if (OverlayHost *host = OverlayHost::of(this)) {
            host->close(this);
        }
    });
    column->addWidget(close_, 0, Qt::AlignTrailing);
    // Focus given to the dialog goes to the close button, so the keyboard can dismiss it without
    // first leaving the long text.
    setFocusProxy(close_);
}

QSize LicencesDialog::sizeHint() const {
    return {kWidth, kHeight};
}

void LicencesDialog::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &c = kit::colors();
    kit::paintBox(painter, QRectF(rect()), design::Radius::largeCard, c.surface, c.border, design::Stroke::hairline);
}

runtime::Future<QVariant> showLicences(QWidget *context, const QString &version) {
    OverlayHost *host = OverlayHost::of(context);
    if (!host) {
        // Without a host there is nothing to open. The future returned is already completed with
        // an empty QVariant, so a caller that awaits it does not wait forever.
        runtime::Completer<QVariant> none;
        none.complete(QVariant());
        return none.future();
    }
    // The dialog is created without a parent and handed to the host; the caller gets the host's
    // own future.
    return host->open(new LicencesDialog(version), OverlayOptions{.kind = OverlayKind::dialog});
}

} // namespace velmor
