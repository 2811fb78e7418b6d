/*
 * Checks that a status survives the way to its name and back, and that text which is not exactly
 * such a name reads as unknown instead of raising an error.
 */
#include "models/connection_status.h"

#include "testing/qt_printers.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmor::wireguard_plugin {
namespace {

TEST(ConnectionStatusTest, ReadsOnlyExactNames) {
    for (const auto value : ConnectionStatus::values) {
        const ConnectionStatus status(value);
        EXPECT_EQ(ConnectionStatus::fromString(status.name()), value) << status.name().toStdString();
        EXPECT_EQ(status.toString(), QStringLiteral("ConnectionStatus.") + status.name());
    }
    EXPECT_EQ(ConnectionStatus(ConnectionStatus::disconnecting).name(), QStringLiteral("disconnecting"));

    // Near misses: fromString must not fold case, trim white space or accept the form toString
    // gives, so " connected" and "connected\n" both end as unknown.
    const std::vector<QString> others = {QStringLiteral("Connected"),
                                         QString(),
                                         QStringLiteral(" connected"),
                                         QStringLiteral("connected\n"),
                                         QStringLiteral("ConnectionStatus.connected"),
                                         QStringLiteral("up")};
    for (const auto &text : others) {
        EXPECT_EQ(ConnectionStatus::fromString(text), ConnectionStatus::unknown) << text.toStdString();
    }
}

} // namespace
} // namespace velmor::wireguard_plugin
