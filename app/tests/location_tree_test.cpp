/*
 * Checks how a flat list of servers becomes a tree of countries, cities and servers. Small helpers
 * build each input server and flatten the resulting tree into one string, so a single comparison
 * covers grouping, order and ids at once. The remaining tests cover what the strings cannot show:
 * node types, equality between separately built trees, and the ordering and slug functions called
 * on their own.
 */
#include "repository/models/location_tree_builder.h"
#include "testing/qt_printers.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

// The arguments run from label to name to host, and a missing one stays nullopt rather than
// becoming an empty string, so the cases can exercise each fallback: label first, then name, then
// host.
ServerLocationPtr server(std::optional<QString> label, std::optional<QString> name = std::nullopt,
                         std::optional<QString> host = std::nullopt) {
    ServerLocation location;
    location.locLabel = std::move(label);
    location.locName = std::move(name);
    location.hostName = std::move(host);
    return makeServerLocation(std::move(location));
}

// "country:a[city:a:b[server:x,server:y]],..." for compact comparisons.
QString shape(const std::vector<LocationNode> &nodes) {
    QStringList parts;
    for (const LocationNode &node : nodes) {
        QString part = node.id();
        // A node without children gets no brackets, which ends the recursion; an empty list gives
        // an empty string, as the last case expects.
        if (!node.children().empty())
            part += QLatin1Char('[') + shape(node.children()) + QLatin1Char(']');
        parts << part;
    }
    return parts.join(QLatin1Char(','));
}

TEST(LocationTreeTest, GroupsAndOrders) {
    struct Case {
        const char *name;
        QList<ServerLocationPtr> servers;
        const char *expected;
    };
    // Country and city ids carry slugs of the label's two sides, and a city id repeats its country
    // so that equal city names in two countries stay distinct. For example, "Brazil - São Paulo"
    // gives city:brazil:s-o-paulo, as the non-ASCII letter turns into a hyphen. A side with
    // nothing usable, such as "?!", becomes "unknown".
    const Case cases[] = {
        {"countries and cities by name",
         {server("Germany - Frankfurt", "de1"), server("Germany - Berlin", "de2"), server("Austria - Vienna", "at1")},
         "country:austria[city:austria:vienna[server:at1]],"
         "country:germany[city:germany:berlin[server:de2],city:germany:frankfurt[server:de1]]"},
        {"en and em dashes split too",
         {server("France – Paris", "fr1"), server("France — Lyon", "fr2")},
         "country:france[city:france:lyon[server:fr2],city:france:paris[server:fr1]]"},
        {"numbered labels become numbered cities, in numeric order",
         {server("Japan 03", "jp3"), server("Japan 1", "jp1"), server("Japan 10", "jp10")},
         "country:japan[city:japan:server-1[server:jp1],city:japan:server-3[server:jp3],"
         "city:japan:server-10[server:jp10]]"},
        {"a legacy code alone",
         {server(std::nullopt, "wgus01")},
         "country:united-states[city:united-states:server[server:wgus01]]"},
        {"servers in a city by display name (the legacy name first), then id",
         {server("Zed - City", "b"), server("Zed - City", "wgus01"), server("Zed - City", "a")},
         "country:zed[city:zed:city[server:wgus01,server:a,server:b]]"},
        {"same id twice stays twice",
         {server("A - B", "s1"), server("A - B", "s1")},
         "country:a[city:a:b[server:s1,server:s1]]"},
        {"nothing to go by", {server(std::nullopt)}, "country:unknown[city:unknown:server[server:unknown]]"},
        {"host only",
         {server(std::nullopt, std::nullopt, "vpn.example.org")},
         "country:vpn-example-org[city:vpn-example-org:server[server:vpn-example-org]]"},
        {"non-ASCII and punctuation",
         {server("Brazil - São Paulo", "br1"), server("Chile - ?!", "cl1")},
         "country:brazil[city:brazil:s-o-paulo[server:br1]],country:chile[city:chile:unknown[server:cl1]]"},
        {"an empty side of the separator", {server(" -  - x", "e1")}, "country:unknown[city:unknown:x[server:e1]]"},
        {"labels differing in case tie and the ids decide",
         {server("Z - b", "2"), server("Z - B", "1")},
         "country:z[city:z:b[server:1,server:2]]"},
        {"empty list", {}, ""},
    };
    // A failed EXPECT does not stop the loop, so the remaining cases still run, and the trace adds
    // the case name to the failure message.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shape(LocationTreeBuilder().build(c.servers)), QString::fromUtf8(c.expected));
    }
}

TEST(LocationTreeTest, NodeTypesAndIdsStayStableAcrossReloads) {
    const QList<ServerLocationPtr> first{server("Germany - Berlin", "de2"), server("Spain 2", "es2")};
    // The same servers read again, in another order and with another neighbour.
    const QList<ServerLocationPtr> second{server("Italy - Rome", "it1"), server("Spain 2", "es2"),
                                          server("Germany - Berlin", "de2")};
    const auto a = LocationTreeBuilder().build(first);
    const auto b = LocationTreeBuilder().build(second);
    // The sizes are asserted first because the lines below index into both vectors, which would be
    // out of range on a shorter result.
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(a[0], b[0]);
    // Spain moves from index 1 to index 2 because Italy now sorts between Germany and Spain, yet
    // its id, and so its equality, is unaffected.
    EXPECT_EQ(a[1], b[2]);
    EXPECT_EQ(a[0].type(), NodeType::country);
    EXPECT_EQ(a[0].children()[0].type(), NodeType::city);
    EXPECT_EQ(a[0].children()[0].children()[0].type(), NodeType::server);
    EXPECT_EQ(a[1].children()[0].toString(), "LocationNode(NodeType.city, city:spain:server-2, children=1)");
    // Equality is by id alone.
    EXPECT_EQ(LocationNode("x", NodeType::country),
              LocationNode("x", NodeType::server, {LocationNode("y", NodeType::server)}));
}

TEST(LocationTreeTest, NaturalOrderAndSlugs) {
    // Digit runs compare as numbers: 2 comes before 10, although as plain text "10" would come
    // first. In the next line the letters differ before any number is reached, so "b 1" follows "a
    // 2".
    EXPECT_LT(LocationTreeBuilder::compareNatural("Server 2", "Server 10"), 0);
    EXPECT_GT(LocationTreeBuilder::compareNatural("b 1", "a 2"), 0);
    EXPECT_EQ(LocationTreeBuilder::compareNatural("Node", "node"), 0);
    // Too long to read: counts as 0, and the whole texts decide.
    EXPECT_LT(LocationTreeBuilder::compareNatural("x 99999999999999999999999", "x 1"), 0);
    // Each run of other characters collapses to one hyphen, and none is left at either end: the
    // comma and three spaces become the single hyphen in "hello-world".
    EXPECT_EQ(LocationTreeBuilder::stableKey("  --Hello,   World!-- "), "hello-world");
    EXPECT_EQ(LocationTreeBuilder::stableKey("***"), "unknown");
}

} // namespace
} // namespace velmor
