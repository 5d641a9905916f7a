/*
 * Checks how sign-in answers become values, without a server. parseAuthResult reads the body of a
 * finished sign-in; parseAuthOutcome uses the status to choose between that result, a pending
 * capability and an error. Optional fields in an answer fall back to defaults, while a capability
 * read back from its own JSON is refused if one field is missing or has the wrong type. Time,
 * method and device id are passed in, so the defaults can be compared exactly.
 */
#include <gtest/gtest.h>

#include "kit/api/answers/auth_outcome.h"
#include "kit/text/json_reading.h"

using namespace tovani::kit;

namespace {

// In seconds since 1970. Rows without a usable expiry expect this plus 120, which is 1800000120.
constexpr double kNow = 1'800'000'000;

TEST(ParseAuthResultTest, RequiresTokenConfigAndAccountAndDefaultsTheRest) {
    struct Case {
        const char* json;
        std::optional<AuthResult> expected;
    };
    // A wrong type in token, config or account_id spoils the whole result, but in an optional
    // field it only brings back the default. The number 1 counts as true, while 2 and the text
    // "true" do not. A device_limit of 4.8 is cut to 4, and the text "3" is not a number, so the
    // limit stays 1.
    const std::vector<Case> cases{
        {R"({"token":"t","config":"vless://x","account_id":"a"})",
         AuthResult{"t", "vless://x", "a", {}, false, false, 1}},
        {R"({"token":"t","config":"c","account_id":"a","email":"u@x.example","email_optin":true,
             "device_limited":1,"device_limit":3})",
         AuthResult{"t", "c", "a", "u@x.example", true, true, 3}},
        {R"({"token":"t","config":"c","account_id":"a","email":5,"email_optin":2,
             "device_limited":"true","device_limit":"3"})",
         AuthResult{"t", "c", "a", {}, false, false, 1}},
        {R"({"token":"t","config":"c","account_id":"a","device_limit":4.8})",
         AuthResult{"t", "c", "a", {}, false, false, 4}},
        {R"({"token":"","config":"c","account_id":"a"})", std::nullopt},
        {R"({"token":"t","config":"c"})", std::nullopt},
        {R"({"token":"t","config":7,"account_id":"a"})", std::nullopt},
        {R"({"token":"t","config":"c","account_id":""})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseAuthResult(parseJSONObject(c.json)), c.expected) << c.json;
    }
    // A missing object gives a missing result, so the JSON reader's output can be passed on
    // without a check in between.
    EXPECT_EQ(parseAuthResult(std::nullopt), std::nullopt);
}

TEST(ParseAuthOutcomeTest, StatusesMapToOutcomes) {
    const QByteArray full = R"({"token":"t","config":"c","account_id":"a"})";
    struct Case {
        int status;
        QByteArray body;
        AuthOutcome expected;
    };
    using K = AuthError::Kind;
    // The status is judged before the body: a 400 with a complete sign-in body is still
    // invalidCode. A 202 needs provision_id and provision_secret as strings, though empty ones
    // pass. A device_id or expires_at of the wrong type is replaced: 3 and "soon" give "dev-1" and
    // kNow + 120.
    const std::vector<Case> cases{
        {-1, "", AuthError::of(K::network)},
        {200, full, AuthResult{"t", "c", "a", {}, false, false, 1}},
        {200, R"({"token":"","config":"c","account_id":"a"})", AuthError::server(200)},
        {200, "not json", AuthError::server(200)},
        {202,
         R"({"provision_id":"p","provision_secret":"s","device_id":"other","expires_at":1900000000.5})",
         ProvisioningCapability{"p", "s", "other", 1900000000.5, "email"}},
        {202, R"({"provision_id":"","provision_secret":""})",
         ProvisioningCapability{"", "", "dev-1", kNow + 120, "email"}},
        {202, R"({"provision_id":"p","provision_secret":"s","device_id":3,"expires_at":"soon"})",
         ProvisioningCapability{"p", "s", "dev-1", kNow + 120, "email"}},
        {202, R"({"provision_id":"p"})", AuthError::server(202)},
        {202, R"({"provision_id":1,"provision_secret":"s"})", AuthError::server(202)},
        {400, full, AuthError::of(K::invalidCode)},
        {401, "", AuthError::of(K::invalidCode)},
        {409, "", AuthError::of(K::accountLinkConflict)},
        {429, "", AuthError::of(K::tooManyAttempts)},
        {503, "", AuthError::of(K::unavailable)},
        {500, "", AuthError::server(500)},
        {404, "", AuthError::server(404)},
        {204, "", AuthError::server(204)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseAuthOutcome(c.status, c.body, "email", "dev-1", kNow), c.expected)
            << c.status << " " << c.body.constData();
    }
}

// The number matters only when the kind is server, so invalidCode with 401 equals the one made by
// of(). server(0) still differs from network, because the kinds differ.
TEST(AuthErrorTest, EqualityLooksAtTheStatusOfServerErrorsOnly) {
    EXPECT_EQ(AuthError::server(500), AuthError::server(500));
    EXPECT_NE(AuthError::server(500), AuthError::server(502));
    EXPECT_NE(AuthError::server(0), AuthError::of(AuthError::Kind::network));
    EXPECT_EQ(AuthError::of(AuthError::Kind::invalidCode),
              (AuthError{AuthError::Kind::invalidCode, 401}));
}

TEST(ProvisioningCapabilityTest, JsonRoundTripAndStrictReading) {
    // The quote in the secret has to survive escaping. The fraction .25 has an exact binary form,
    // so the round trip can be compared for equality.
    const ProvisioningCapability capability{"p-1", "s\"ecret", "dev", 1800000123.25, "google"};
    const auto json = capability.toJson();
    ASSERT_TRUE(json);
    EXPECT_EQ(ProvisioningCapability::fromJson(*json), capability);
    const auto object = parseJSONObject(*json);
    ASSERT_TRUE(object);
    // QJsonObject returns its keys sorted, so this is not the order of writing. Renaming a key
    // would make capabilities written under the old name unreadable, since fromJson insists on all
    // of these fields.
    EXPECT_EQ(object->keys(), QStringList({"authMethod", "deviceId", "expiresAt", "id", "secret"}));

    // The first row lacks authMethod. In the others a field has the wrong type, such as "1" or
    // true for the expiry, or the text is not a JSON object at all.
    const std::vector<QByteArray> unreadable{
        R"({"id":"p","secret":"s","deviceId":"d","expiresAt":1})",
        R"({"id":"p","secret":"s","deviceId":"d","expiresAt":"1","authMethod":"email"})",
        R"({"id":"p","secret":"s","deviceId":5,"expiresAt":1,"authMethod":"email"})",
        R"({"id":"p","secret":null,"deviceId":"d","expiresAt":1,"authMethod":"email"})",
        R"({"id":"p","secret":"s","deviceId":"d","expiresAt":true,"authMethod":"email"})",
        "[]",
        "",
    };
    for (const auto& data : unreadable) {
        EXPECT_EQ(ProvisioningCapability::fromJson(data), std::nullopt) << data.constData();
    }
    // An unknown field is ignored, so adding one does not make the data unreadable.
    EXPECT_EQ(
        ProvisioningCapability::fromJson(
            R"({"id":"p","secret":"s","deviceId":"d","expiresAt":1,"authMethod":"apple","x":1})"),
        (ProvisioningCapability{"p", "s", "d", 1, "apple"}));

    ProvisioningCapability notFinite = capability;
    // JSON has no form for infinity, so toJson gives no value instead of text that could not be
    // read back.
    notFinite.expiresAt = std::numeric_limits<double>::infinity();
    EXPECT_EQ(notFinite.toJson(), std::nullopt);
}

} // namespace
