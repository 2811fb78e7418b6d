/*
 * Checks, without starting a server, how seed JSON turns into accounts and locations and how the
 * device table behaves. Seed text goes through parseSeed, which either returns the parsed lists or
 * throws SeedError with a message that points at the faulty entry. The device test fills one
 * BackendState for two accounts and then removes devices step by step. Each expectation builds on
 * the table left by the calls before it, so their order matters. A callback collects the removed
 * ids, so return values can be compared with what the hook was told.
 */
#include "backend_fixture.h"

#include <QJsonDocument>

namespace velmor::local_backend::testing {
namespace {

TEST(SeedFile, ReadsAccountsAndLocations) {
    const auto seed = parseSeed(R"({
        "accounts": [{"email": "a@example.test", "password": "pw", "firstname": "A", "lastname": ""}],
        "locations": [{"locName": "1:de-frankfurt", "locLabel": "Germany - Frankfurt", "country": "Germany",
                       "countryCode": "DE", "regionCode": "de-frankfurt", "hostName": "10.77.1.2",
                       "lat": 50.11, "lng": 8.68}]
    })");
    ASSERT_EQ(seed.accounts.size(), 1u);
    // The JSON above gives no status, so "Active" is the default the parser fills in.
    EXPECT_EQ(seed.accounts[0].status, "Active");
    ASSERT_EQ(seed.locations.size(), 1u);
    EXPECT_EQ(seed.locations[0].regionCode, "de-frankfurt");
    EXPECT_DOUBLE_EQ(seed.locations[0].lng, 8.68);
}

TEST(SeedFile, NamesWhatIsWrong) {
    const std::string location = R"({"locName":"n","locLabel":"l","country":"c","countryCode":"cc",
                                     "regionCode":"r","hostName":"h","lat":1,"lng":2})";
    struct Case {
        std::string json;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {R"({"accounts": [)", "not JSON"},
        {R"([])", "top level"},
        {R"({"locations": []})", "\"accounts\" must be a list"},
        {R"({"accounts": {}, "locations": []})", "\"accounts\" must be a list"},
        {R"({"accounts": []})", "\"locations\" must be a list"},
        {R"({"accounts": ["a@example.test"], "locations": []})", "accounts[0]: must be an object"},
        {R"({"accounts": [{"password": "p", "firstname": "", "lastname": ""}], "locations": []})", "accounts[0].email"},
        {R"({"accounts": [{"email": "nobody", "password": "p", "firstname": "", "lastname": ""}], "locations": []})",
         "accounts[0].email: not an e-mail address"},
        {R"({"accounts": [{"email": "a@x.test", "password": "", "firstname": "", "lastname": ""}], "locations": []})",
         "accounts[0].password"},
        {R"({"accounts": [{"email": "a@x.test", "password": "p", "lastname": ""}], "locations": []})",
         "accounts[0].firstname"},
        {R"({"accounts": [{"email": "a@x.test", "password": "p", "firstname": "", "lastname": ""},
                          {"email": "A@X.test", "password": "q", "firstname": "", "lastname": ""}], "locations": []})",
         "accounts[1].email: A@X.test is listed twice"},
        {R"({"accounts": [], "locations": [)" + location + "," + location + "]}", "locations[1].locName"},
        {R"({"accounts": [], "locations": [{"locName":"n"}]})", "locations[0].locLabel"},
        {R"({"accounts": [], "locations": [{"locName":"n","locLabel":"l","country":"c","countryCode":"cc",
                                            "regionCode":"r","hostName":"h","lat":91,"lng":2}]})",
         "locations[0].lat"},
        {R"({"accounts": [], "locations": [{"locName":"n","locLabel":"l","country":"c","countryCode":"cc",
                                            "regionCode":"r","hostName":"h","lat":1,"lng":"2"}]})",
         "locations[0].lng"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        try {
            parseSeed(c.json);
            // Reached only when parseSeed returns normally. Without it, a bad seed that was
            // accepted would pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const SeedError &error) {
            // Compares a fragment only, so the wording around the path may change without breaking
            // the test.
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
        }
    }
}

TEST(Devices, RemovalReachesTheHookOnlyForTheOwnersDevicesAfterTheyAreGone) {
    BackendState state(testSeed());
    const auto alice = state.accountByEmail(kAlice)->id;
    const auto bob = state.accountByEmail("bob@example.test")->id;

    std::vector<DeviceId> removed;
    state.setDeviceRemovedCallback([&](const Device &device) {
        // Already out of the table, and the state is free to use from here.
        EXPECT_FALSE(state.device(device.id));
        removed.push_back(device.id);
    });

    const auto laptop = state.putDevice({.account = alice, .uuid = "laptop", .publicKey = "key-1"});
    const auto phone = state.putDevice({.account = alice, .uuid = "phone", .publicKey = "key-2"});
    // Bob's device shares its uuid with Alice's laptop on purpose: lookup by uuid takes the
    // account as well, so the two must stay separate records.
    const auto bobs = state.putDevice({.account = bob, .uuid = "laptop", .publicKey = "key-3"});
    EXPECT_NE(laptop.id, phone.id);

    // The copy carries the id that putDevice assigned, so storing it replaces the record instead
    // of adding a second one.
    auto moved = laptop;
    moved.locationSlug = "de-frankfurt";
    const auto replaced = state.putDevice(moved);
    EXPECT_EQ(replaced.id, laptop.id);
    EXPECT_EQ(state.deviceByUuid(alice, "laptop")->locationSlug, "de-frankfurt");
    EXPECT_EQ(state.deviceByPublicKey("key-3")->account, bob);

    // Someone else's device id stays untouched.
    EXPECT_FALSE(state.removeDevice(alice, bobs.id));
    EXPECT_TRUE(removed.empty());

    EXPECT_TRUE(state.removeDevice(alice, phone.id));
    EXPECT_FALSE(state.removeDevice(alice, phone.id));
    // The repeated removal returned false and must not have reached the hook again, hence a single
    // entry.
    EXPECT_EQ(removed, (std::vector<DeviceId>{phone.id}));

    // The phone is already gone, so only the laptop counts here. Bulk removal has to call the hook
    // as well.
    EXPECT_EQ(state.removeAllDevices(alice), 1u);
    EXPECT_EQ(removed, (std::vector<DeviceId>{phone.id, laptop.id}));
    EXPECT_TRUE(state.devices(alice).empty());
    // What remains is Bob's device, which Alice's bulk removal must not touch.
    EXPECT_EQ(state.allDevices().size(), 1u);
}

} // namespace
} // namespace velmor::local_backend::testing
