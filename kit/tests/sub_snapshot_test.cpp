/*
 * Checks the lenient reading of a server's answer, where a bad value usually costs only its own
 * field and not the whole answer. The status decides which parts count at all. Most tests are
 * tables of JSON text and the complete expected value, so a part that should have been ignored
 * shows up as well. The last two tests cover what is made of an exit location: the action chosen
 * from its reason and fallback flag, and the text form of the reasons.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "kit/api/answers/exit_location_action.h"
#include "kit/text/json_reading.h"
#include "kit/api/answers/sub_snapshot.h"

using namespace tovani::kit;

namespace {

// Gives nothing for text that is not a JSON object, such as [1,2] or an empty body. The table
// below passes that on as an answer without a usable body.
std::optional<QJsonObject> object(const char* json) {
    return parseJSONObject(json);
}

// The parser takes objects only, while the tests need bare values such as null or "US", so the
// text is wrapped as a member and taken out again. Broken test JSON is reported and read as
// undefined, which lets the remaining cases run.
QJsonValue valueOf(const char* json) {
    const auto wrapped = parseJSONObject(QByteArray("{\"v\":") + json + "}");
    EXPECT_TRUE(wrapped) << json;
    return wrapped ? wrapped->value(u"v") : QJsonValue(QJsonValue::Undefined);
}

TEST(ParseSubSnapshotTest, LinksLimitAndHintByStatus) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        std::optional<double> retryAfter;
        SubSnapshot expected;
    };
    // The list loses empties, repeats and non-texts, so A, "", B, A, 7 becomes A, B. The config
    // fills a missing list but is not added to one that lacks it. A limit is cut towards zero, 2.9
    // to 2, and is also read with statuses 403 and 429. With 429 the links and the policy are
    // ignored even when the body has them. The hint is the sixth value of the expected snapshot.
    const std::vector<Case> cases{
        {"links deduplicated, empties and non-texts skipped",
         200,
         R"({"config":"A","configs":["A","","B","A",7]})",
         std::nullopt,
         {200, "A", {"A", "B"}, {}, {}, {}, {}}},
        {"config alone fills the list",
         200,
         R"({"config":"X"})",
         std::nullopt,
         {200, "X", {"X"}, {}, {}, {}, {}}},
        {"a list without the config stays as it is",
         200,
         R"({"config":"A","configs":["B"]})",
         std::nullopt,
         {200, "A", {"B"}, {}, {}, {}, {}}},
        {"empty config is absent",
         200,
         R"({"config":"","configs":"A"})",
         std::nullopt,
         {200, {}, {}, {}, {}, {}, {}}},
        {"config of another type is absent",
         200,
         R"({"config":5,"configs":["C"]})",
         std::nullopt,
         {200, {}, {"C"}, {}, {}, {}, {}}},
        {"429 keeps limit and hint only",
         429,
         R"({"config":"A","configs":["A"],"limit":5,"route_policy":{"version":1}})",
         30.0,
         {429, {}, {}, 5, {}, 30.0, {}}},
        {"limit cut towards zero, Boolean as 1",
         200,
         R"({"limit":true})",
         std::nullopt,
         {200, {}, {}, 1, {}, {}, {}}},
        {"fractional limit", 403, R"({"limit":2.9})", std::nullopt, {403, {}, {}, 2, {}, {}, {}}},
        {"text limit is absent",
         200,
         R"({"limit":"5"})",
         std::nullopt,
         {200, {}, {}, {}, {}, {}, {}}},
        {"body not an object", 200, "[1,2]", std::nullopt, {200, {}, {}, {}, {}, {}, {}}},
        {"no answer", -1, "", std::nullopt, {-1, {}, {}, {}, {}, {}, {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseSubSnapshot(c.status, object(c.body), c.retryAfter), c.expected) << c.name;
    }
}

TEST(ParseSubSnapshotTest, PolicyAndLocationOnlyWith200) {
    const char* body =
        R"({"config":"A","route_policy":{"version":1},"location":{"requested":"us"}})";
    const auto ok = parseSubSnapshot(200, object(body), std::nullopt);
    EXPECT_TRUE(ok.routePolicy);
    EXPECT_TRUE(ok.location);
    // The same body with another status: both parts are well formed, so the status alone makes
    // them drop out.
    const auto refused = parseSubSnapshot(409, object(body), std::nullopt);
    EXPECT_FALSE(refused.routePolicy);
    EXPECT_FALSE(refused.location);
}

TEST(ParseRoutePolicyTest, ReadsVersionIdAndClampedProbe) {
    // Twenty permitted characters, the shortest length the table accepts; left(19) is one too
    // short, and 65 is too long. The cases with a dot and a line break are 21 long, so their
    // length is fine and only the character can refuse them. A refused id leaves the rest of the
    // policy in place.
    const QString id20 = "abcdefghij_-ABCDE123";
    struct Case {
        const char* name;
        QByteArray json;
        std::optional<RoutePolicy> expected;
    };
    // The expected values are id, deadline, retries and gap, with both times in seconds. A
    // deadline is held between 1 and 15 s, so 999.5 ms gives 1.0 and 20000 gives 15.0, while
    // 1000.6 becomes 1.001. Retries are cut to a whole number from 0 to 3: 2.9 gives 2 and 9 gives
    // 3. A gap of 250.7 ms is cut to 0.25 s. Without a numeric deadline the whole probe is
    // dropped, but the policy stays.
    const std::vector<Case> cases{
        {"missing", "null", std::nullopt},
        {"not an object", "[1]", std::nullopt},
        {"version 2", R"({"version":2})", std::nullopt},
        {"version as text", R"({"version":"1"})", std::nullopt},
        {"version 1.7 cuts to 1", R"({"version":1.7})", RoutePolicy{}},
        {"version only", R"({"version":1})", RoutePolicy{}},
        {"id of 20", R"({"version":1,"diagnostic_context_id":")" + id20.toUtf8() + "\"}",
         RoutePolicy{id20, {}, 0, 0}},
        {"id of 19", R"({"version":1,"diagnostic_context_id":")" + id20.left(19).toUtf8() + "\"}",
         RoutePolicy{}},
        {"id of 65", R"({"version":1,"diagnostic_context_id":")" + QByteArray(65, 'a') + "\"}",
         RoutePolicy{}},
        {"id with a dot", R"({"version":1,"diagnostic_context_id":"abcdefghij.ABCDE12345"})",
         RoutePolicy{}},
        {"id with a trailing line break",
         R"({"version":1,"diagnostic_context_id":")" + id20.toUtf8() + R"(\n"})", RoutePolicy{}},
        {"deadline 999.5", R"({"version":1,"probe":{"deadline_ms":999.5}})",
         RoutePolicy{{}, 1.0, 0, 0}},
        {"deadline 1000.6", R"({"version":1,"probe":{"deadline_ms":1000.6}})",
         RoutePolicy{{}, 1.001, 0, 0}},
        {"deadline 20000", R"({"version":1,"probe":{"deadline_ms":20000}})",
         RoutePolicy{{}, 15.0, 0, 0}},
        {"deadline negative", R"({"version":1,"probe":{"deadline_ms":-5}})",
         RoutePolicy{{}, 1.0, 0, 0}},
        {"deadline 1e300", R"({"version":1,"probe":{"deadline_ms":1e300}})",
         RoutePolicy{{}, 15.0, 0, 0}},
        {"retries and gap clamped",
         R"({"version":1,"probe":{"deadline_ms":3000,"retries":9,"retry_gap_ms":5000}})",
         RoutePolicy{{}, 3.0, 3, 3.0}},
        {"retries and gap in range",
         R"({"version":1,"probe":{"deadline_ms":3000,"retries":2.9,"retry_gap_ms":250.7}})",
         RoutePolicy{{}, 3.0, 2, 0.25}},
        {"zero and negative",
         R"({"version":1,"probe":{"deadline_ms":3000,"retries":-1,"retry_gap_ms":0}})",
         RoutePolicy{{}, 3.0, 0, 0}},
        {"huge retries and gap",
         R"({"version":1,"probe":{"deadline_ms":3000,"retries":1e300,"retry_gap_ms":1e300}})",
         RoutePolicy{{}, 3.0, 3, 3.0}},
        {"no deadline drops retries and gap",
         R"({"version":1,"probe":{"retries":2,"retry_gap_ms":500}})", RoutePolicy{}},
        {"deadline as text drops the probe",
         R"({"version":1,"probe":{"deadline_ms":"3000","retries":2}})", RoutePolicy{}},
        {"probe not an object", R"({"version":1,"probe":[3000]})", RoutePolicy{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseRoutePolicy(valueOf(c.json.constData())), c.expected) << c.name;
    }
    // An undefined value is what QJsonObject returns for a missing key. It is not the same as the
    // JSON null in the first case, so it needs its own check.
    EXPECT_EQ(parseRoutePolicy(QJsonValue(QJsonValue::Undefined)), std::nullopt);
}

TEST(ParseSubLocationTest, RequestedServedReasonAndFallback) {
    using R = ExitLocationReason;
    struct Case {
        const char* json;
        // Nothing is expected where requested is no usable country code, since that is the one
        // field a location cannot do without.
        std::optional<SubLocation> expected;
    };
    // Codes are trimmed and put in upper case, so " gb\n" gives GB, and must be two letters: "deu"
    // as served is left out, and "d1" as requested refuses the location. A reason that is missing
    // or not text reads as none, but text that matches no reason reads as unknown. That includes
    // "BUSY", as case counts, and even "none". The number 1 sets the fallback flag; the text "yes"
    // does not.
    const std::vector<Case> cases{
        {R"({"requested":"us","served":"de","fallback":true,"reason":"busy"})",
         SubLocation{"US", "DE", true, R::busy}},
        {R"({"requested":"us","reason":"none"})", SubLocation{"US", {}, false, R::unknown}},
        {R"({"requested":"us","reason":"unknown"})", SubLocation{"US", {}, false, R::unknown}},
        {R"({"requested":"us","reason":"weird"})", SubLocation{"US", {}, false, R::unknown}},
        {R"({"requested":"us","reason":"rate_limited"})",
         SubLocation{"US", {}, false, R::rateLimited}},
        {R"({"requested":"us","reason":"BUSY"})", SubLocation{"US", {}, false, R::unknown}},
        {R"({"requested":"us","reason":7})", SubLocation{"US", {}, false, R::none}},
        {R"({"requested":"us"})", SubLocation{"US", {}, false, R::none}},
        {R"({"requested":" gb\n","served":"deu","fallback":1})",
         SubLocation{"GB", {}, true, R::none}},
        {R"({"requested":"fr","served":5,"fallback":"yes"})",
         SubLocation{"FR", {}, false, R::none}},
        {R"({"requested":49})", std::nullopt},
        {R"({"requested":"d1"})", std::nullopt},
        {R"({"served":"de"})", std::nullopt},
        {R"("US")", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseSubLocation(valueOf(c.json)), c.expected) << c.json;
    }
}

TEST(ExitLocationActionTest, ReasonDecidesThenTheFallbackFlag) {
    using R = ExitLocationReason;
    using A = ExitLocationAction;
    struct Case {
        std::optional<SubLocation> location;
        ExitLocationAction expected;
    };
    // Disabled, busy and rateLimited decide whatever the flag says: busy gives fallback with the
    // flag off, and rateLimited wins with it on. Otherwise the flag counts, so unavailable without
    // it is served and unknown with it is fallback. No location at all is served.
    const std::vector<Case> cases{
        {std::nullopt, A::served},
        {SubLocation{"US", {}, false, R::disabled}, A::disabled},
        {SubLocation{"US", {}, false, R::busy}, A::fallback},
        {SubLocation{"US", {}, true, R::rateLimited}, A::rateLimited},
        {SubLocation{"US", {}, true, R::pinned}, A::fallback},
        {SubLocation{"US", {}, false, R::none}, A::served},
        {SubLocation{"US", {}, true, R::unknown}, A::fallback},
        {SubLocation{"US", {}, false, R::unavailable}, A::served},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exitLocationAction(c.location), c.expected);
    }
}

TEST(ExitLocationReasonTest, RawValuesRoundTrip) {
    // The list is written by hand, so a reason added to the enumeration is covered only once it is
    // added here too.
    for (auto reason :
         {ExitLocationReason::none, ExitLocationReason::unavailable, ExitLocationReason::disabled,
          ExitLocationReason::pinned, ExitLocationReason::busy, ExitLocationReason::rateLimited,
          ExitLocationReason::unknown}) {
        EXPECT_EQ(exitLocationReasonFromRawValue(rawValue(reason)), reason);
    }
    EXPECT_EQ(rawValue(ExitLocationReason::rateLimited), "rate_limited");
    // The raw value is the text with the underscore, not the enumerator's name. This lookup gives
    // nothing for a text it does not know; turning that into unknown is left to
    // parseSubLocation().
    EXPECT_EQ(exitLocationReasonFromRawValue(u"rateLimited"), std::nullopt);
}

} // namespace
