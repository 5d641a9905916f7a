/*
 * Checks how a VPN provider's configuration dictionary is told apart: the fixed reference to
 * shared state, or older entries that carry the config and fallbacks inline.
 * providerConfiguration() makes the reference that isSharedReference() recognises. legacyState()
 * reads inline entries into a normalised VpnPersistedState, while hasLegacyInlineState() answers
 * just whether such entries are there. The two differ on an empty config, which counts as present
 * but gives no state.
 */
#include <gtest/gtest.h>

#include "tunnel-shared/vpn_provider_configuration.h"

using tovani::tunnel_shared::VpnPersistedState;
using tovani::tunnel_shared::VpnProviderConfiguration;

TEST(VpnProviderConfiguration, ProviderConfigurationIsTheSharedReference) {
    const QVariantMap configuration = VpnProviderConfiguration::providerConfiguration();
    // The size check keeps further keys, such as an inline config, from slipping into the
    // dictionary.
    EXPECT_EQ(configuration.size(), 2);
    EXPECT_EQ(configuration.value("stateReference"), QVariant(QString("shared-keychain:v1")));
    EXPECT_EQ(configuration.value("stateVersion"), QVariant(1));
}

TEST(VpnProviderConfiguration, IsSharedReferenceTable) {
    const QString reference = "shared-keychain:v1";
    struct Case {
        const char* name;
        std::optional<QVariantMap> dictionary;
        bool expected;
    };
    // The version is compared by number, whatever numeric type holds it: an int, a 64-bit integer
    // or the double 1.0 pass, while the text 1 is refused although QVariant could convert it.
    const std::vector<Case> cases{
        {"the provider configuration", VpnProviderConfiguration::providerConfiguration(), true},
        {"a 64-bit version",
         QVariantMap{{"stateReference", reference}, {"stateVersion", qlonglong(1)}}, true},
        {"a version read from JSON as a double",
         QVariantMap{{"stateReference", reference}, {"stateVersion", 1.0}}, true},
        {"the version as text",
         QVariantMap{{"stateReference", reference}, {"stateVersion", QString("1")}}, false},
        {"version 2", QVariantMap{{"stateReference", reference}, {"stateVersion", 2}}, false},
        {"a fractional version", QVariantMap{{"stateReference", reference}, {"stateVersion", 1.5}},
         false},
        {"another reference",
         QVariantMap{{"stateReference", "shared-keychain:v2"}, {"stateVersion", 1}}, false},
        {"no version", QVariantMap{{"stateReference", reference}}, false},
        {"no dictionary", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VpnProviderConfiguration::isSharedReference(c.dictionary), c.expected);
    }
}

TEST(VpnProviderConfiguration, LegacyStateTable) {
    struct Case {
        const char* name;
        std::optional<QVariantMap> dictionary;
        std::optional<VpnPersistedState> expected;
    };
    // A usable fallbacks list wins over the single fallback, so D is ignored beside the list that
    // normalises to B, C. One non-text entry spoils the whole list: B, 1 gives way to D rather
    // than keeping B. A plain text under fallbacks is not taken as a list of one.
    const std::vector<Case> cases{
        {"config with a single fallback", QVariantMap{{"config", "A"}, {"fallback", "B"}},
         VpnPersistedState("A", {"B"})},
        {"fallbacks as a list, normalised",
         QVariantMap{{"config", "A"},
                     {"fallbacks", QVariantList{"B", "A", "", "B", "C"}},
                     {"fallback", "D"}},
         VpnPersistedState("A", {"B", "C"})},
        {"fallbacks as a string list",
         QVariantMap{{"config", "A"}, {"fallbacks", QStringList{"B"}}},
         VpnPersistedState("A", {"B"})},
        {"fallbacks holding one text instead of a list",
         QVariantMap{{"config", "A"}, {"fallbacks", "B"}}, VpnPersistedState("A", {})},
        {"fallbacks list with a non-text falls back to the single fallback",
         QVariantMap{{"config", "A"}, {"fallbacks", QVariantList{"B", 1}}, {"fallback", "D"}},
         VpnPersistedState("A", {"D"})},
        {"empty config", QVariantMap{{"config", ""}, {"fallback", "B"}}, std::nullopt},
        {"config not text", QVariantMap{{"config", 1}}, std::nullopt},
        {"the shared reference",
         [] {
             // An inline config is added to a valid reference to show that the reference wins:
             // legacyState() gives nothing even though a non-empty config is there.
             auto map = VpnProviderConfiguration::providerConfiguration();
             map.insert("config", "A");
             return map;
         }(),
         std::nullopt},
        {"no dictionary", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VpnProviderConfiguration::legacyState(c.dictionary), c.expected);
    }
}

TEST(VpnProviderConfiguration, HasLegacyInlineStateTable) {
    struct Case {
        const char* name;
        std::optional<QVariantMap> dictionary;
        bool expected;
    };
    // Each key needs its own type to count: a text for config and fallback, a list for fallbacks.
    // An empty config text still counts.
    const std::vector<Case> cases{
        {"only a fallback text", QVariantMap{{"fallback", "B"}}, true},
        {"only fallbacks as a text", QVariantMap{{"fallbacks", "B"}}, false},
        {"only fallbacks as a list", QVariantMap{{"fallbacks", QVariantList{"B"}}}, true},
        {"an empty config text", QVariantMap{{"config", ""}}, true},
        {"config not text", QVariantMap{{"config", 5}}, false},
        {"the provider configuration", VpnProviderConfiguration::providerConfiguration(), false},
        {"no dictionary", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VpnProviderConfiguration::hasLegacyInlineState(c.dictionary), c.expected);
    }
}
