/*
 * Pins the rules of the saved VPN state: a version, a config text and a list of fallback texts.
 * Building from a config and fallbacks cleans the list, validated() adds the version and config
 * checks on top, and the JSON functions carry the fields as they are. Because decoding neither
 * cleans nor checks values, a decoded state may hold what validated() would refuse.
 */
#include <gtest/gtest.h>

#include "tunnel-shared/vpn_persisted_state.h"

using tovani::tunnel_shared::VpnPersistedState;
using tovani::tunnel_shared::VpnStateVaultError;

TEST(VpnPersistedState, NormalisingKeepsFirstOccurrencesAndDropsEmptyAndConfigCopies) {
    const VpnPersistedState state("A", {"", "B", "A", "C", "B"});
    EXPECT_EQ(state.version, 1);
    EXPECT_EQ(state.config, "A");
    EXPECT_EQ(state.fallbacks, QStringList({"B", "C"}));

    // The empty config equals the empty fallback, so both dropping rules hit that entry while B
    // stays.
    const VpnPersistedState empty("", {"", "B"});
    EXPECT_EQ(empty.config, "");
    EXPECT_EQ(empty.fallbacks, QStringList({"B"}));
}

TEST(VpnPersistedState, ValidatedTable) {
    struct Case {
        qint64 version;
        QString config;
        bool valid;
    };
    for (const auto& c : std::vector<Case>{
             {1, "A", true}, {1, "", false}, {2, "A", false}, {0, "A", false}, {-1, "A", false}}) {
        SCOPED_TRACE(c.version);
        // The fallbacks go in with B twice and the config A once, so an accepted case also shows
        // that validated() normalises them to just B.
        const auto result = VpnPersistedState::validated(c.version, c.config, {"B", "B", "A"});
        ASSERT_EQ(result.ok(), c.valid);
        if (c.valid) {
            EXPECT_EQ(result.value(), VpnPersistedState("A", {"B"}));
        } else {
            EXPECT_EQ(result.error(), VpnStateVaultError(VpnStateVaultError::Kind::invalidPayload));
        }
    }
}

TEST(VpnPersistedState, JsonRoundTripKeepsEveryText) {
    // Setting the fields one by one bypasses the normalising constructor, so the empty and
    // repeated fallbacks are still there to be encoded.
    VpnPersistedState state;
    state.config = QString::fromUtf8(R"({"a":"\"quoted\" / slash \\ ü 🚀"})");
    state.fallbacks = {"B", "", "B", "line\nbreak"};
    const auto decoded = VpnPersistedState::fromJson(state.toJson());
    ASSERT_TRUE(decoded);
    // Decoding does not normalise.
    EXPECT_EQ(*decoded, state);
}

TEST(VpnPersistedState, DecodingTable) {
    struct Case {
        const char* json;
        std::optional<VpnPersistedState> expected;
    };
    // The version is set by hand because the two-argument constructor yields version 1. Decoding
    // accepts 2 and also 2.0, since JSON has one number type; 1.5 is no whole number and fails.
    VpnPersistedState versionTwo;
    versionTwo.version = 2;
    versionTwo.config = "A";
    VpnPersistedState withFallbacks;
    withFallbacks.config = "A";
    withFallbacks.fallbacks = {"A", ""};
    const std::vector<Case> cases{
        {R"({"version":1,"config":"A","fallbacks":["A",""],"extra":true})", withFallbacks},
        {R"({"version":2,"config":"A","fallbacks":[]})", versionTwo},
        {R"({"version":2.0,"config":"A","fallbacks":[]})", versionTwo},
        {R"({"version":1,"config":"A"})", std::nullopt},
        {R"({"config":"A","fallbacks":[]})", std::nullopt},
        {R"({"version":1,"fallbacks":[]})", std::nullopt},
        {R"({"version":"1","config":"A","fallbacks":[]})", std::nullopt},
        {R"({"version":1.5,"config":"A","fallbacks":[]})", std::nullopt},
        {R"({"version":true,"config":"A","fallbacks":[]})", std::nullopt},
        {R"({"version":1,"config":7,"fallbacks":[]})", std::nullopt},
        {R"({"version":1,"config":"A","fallbacks":"B"})", std::nullopt},
        {R"({"version":1,"config":"A","fallbacks":["B",1]})", std::nullopt},
        {R"([{"version":1,"config":"A","fallbacks":[]}])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(VpnPersistedState::fromJson(QByteArray(c.json)), c.expected);
    }
}
