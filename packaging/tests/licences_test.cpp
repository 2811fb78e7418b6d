// The program's licences list keeps up with the fonts the package brings along.

#include "ui/settings/licences_dialog.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

// The package names of a control field such as "a, b (>= 1), c | d".
QStringList packagesOf(const QString &field) {
    QStringList names;
    for (const QString &entry : field.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        for (const QString &choice : entry.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
            names << choice.trimmed().section(QLatin1Char(' '), 0, 0);
        }
    }
    return names;
}

TEST(LicencesTest, EveryFontThePackageBringsIsListedWithItsInstalledLicence) {
    const QStringList brought =
        packagesOf(QStringLiteral(VELMORVPN_DEPENDS)) + packagesOf(QStringLiteral(VELMORVPN_RECOMMENDS));
    QStringList fonts;
    for (const QString &name : brought) {
        if (name.startsWith(QStringLiteral("fonts-"))) {
            fonts << name;
        }
    }
    ASSERT_FALSE(fonts.isEmpty()) << VELMORVPN_DEPENDS;
    for (const QString &font : fonts) {
        SCOPED_TRACE(font.toStdString());
        EXPECT_TRUE(velmor::LicencesDialog::packages().contains(font));
        // scripts/install-deps installs them all, so the dialog finds each copyright file here.
        const auto licence = velmor::LicencesDialog::readInstalled(font);
        ASSERT_TRUE(licence.has_value());
        EXPECT_TRUE(licence->contains(QStringLiteral("License:"))) << licence->left(200).toStdString();
    }
}

} // namespace
