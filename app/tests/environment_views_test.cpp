// The two views that tell which backend the build talks to.

#include "ui/common/environment_views.h"

#include "l10n/app_localizations.h"
#include "ui/object_names.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace velmor {
namespace {

// Checks how a backend address is reduced to a bare host and how that host and the beta marker are
// drawn. hostOf() is called directly on a table of addresses, while the badge and the row are
// built as real widgets and read back through their object names, texts and palette. Shortening
// touches only the visible label, so the full host is read through shownHost().
TEST(EnvironmentViewsTest, TheHostOfTheAddressOrTheEnvironmentsHost) {
    struct Case {
        const char *address;
        const char *expected;
    };
    const std::vector<Case> cases = {
        {"https://api.velmorvpn.example/velmorvpnapi/api", "api.velmorvpn.example"},
        {"https://beta.velmorvpn.example:8443/api", "beta.velmorvpn.example"},
        {"http://10.0.0.2/api", "10.0.0.2"},
        {"", "fallback.example"},
        {"https://", "fallback.example"},
        {"/velmorvpnapi/api", "fallback.example"},
        {"not an address", "fallback.example"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(EnvironmentHostRow::hostOf(QString::fromUtf8(c.address), QStringLiteral("fallback.example")),
                  QString::fromUtf8(c.expected));
    }
}

TEST(EnvironmentViewsTest, TheBadgeShowsForBetaOnlyAndTheHostInAmberThere) {
    for (const auto environment : {AppEnvironment::production(), AppEnvironment::beta()}) {
        const bool beta = environment == AppEnvironment::beta();
        SCOPED_TRACE(environment.name().toStdString());
        // Declared before the badge so that the badge is destroyed first; a parent that went first
        // would delete a child living on the stack.
        QWidget card;
        EnvironmentBadge badge(environment, &card);
        EXPECT_EQ(badge.objectName(), QString::fromLatin1(object_names::kEnvironmentBadge));
        // The card is never shown, so isVisible() would be false in both environments. isHidden()
        // reports the badge's own state.
        EXPECT_EQ(!badge.isHidden(), beta);
        EXPECT_EQ(badge.text(), QStringLiteral("Beta environment"));
        EXPECT_EQ(badge.accessibleName(), QStringLiteral("Beta environment"));

        for (const bool dark : {false, true}) {
            EnvironmentHostRow row(dark, environment, QStringLiteral("https://api.velmorvpn.example/api"), nullptr);
            auto *label = row.findChild<QLabel *>(QString::fromLatin1(object_names::kEnvironmentHostLabel));
            auto *host = row.findChild<QLabel *>(QString::fromLatin1(object_names::kEnvironmentHostValue));
            ASSERT_TRUE(label && host);
            EXPECT_EQ(label->text(), QStringLiteral("Environment / API host"));
            EXPECT_EQ(row.shownHost(), QStringLiteral("api.velmorvpn.example"));
            EXPECT_EQ(host->accessibleName(), QStringLiteral("api.velmorvpn.example"));
            // Beta wins over the theme: its colour is the same in dark and light, and only
            // production picks by `dark`.
            const QColor expected = beta   ? QColor(0xFF, 0xA0, 0x00)
                                    : dark ? QColor(0xE6, 0xED, 0xF3)
                                           : QColor(0x1F, 0x23, 0x28);
            EXPECT_EQ(host->palette().color(QPalette::WindowText), expected);
        }
    }
}

TEST(EnvironmentViewsTest, TheHostIsCutWithAnEllipsisWhenTheRowIsNarrow) {
    EnvironmentHostRow row(true, AppEnvironment::production(),
                           QStringLiteral("https://a-very-long-host-name-of-the-backend.velmorvpn.example/api"),
                           nullptr);
    // 260 pixels is too narrow for the 54-character host, which forces the cut once show() has
    // laid the row out.
    row.resize(260, 30);
    row.show();
    auto *host = row.findChild<QLabel *>(QString::fromLatin1(object_names::kEnvironmentHostValue));
    EXPECT_TRUE(host->text().endsWith(QChar(0x2026))) << host->text().toStdString();
    EXPECT_EQ(row.shownHost(), QStringLiteral("a-very-long-host-name-of-the-backend.velmorvpn.example"));
}

} // namespace
} // namespace velmor
