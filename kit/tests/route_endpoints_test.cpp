/*
 * Checks how the client asks for a route and reports its outcome. Each test scripts an answer on
 * the fixture's backend, runs a client call to its end, then inspects either the request the
 * backend recorded or the value the client decoded. The scripted answer has to be in place before
 * the call.
 */
#include "kit/tests/endpoint_fixture.h"

using namespace std::chrono_literals;
using tovani::dev::Answer;
using tovani::kit::SubSnapshot;

namespace {

using Query = QList<std::pair<QString, QString>>;

class RouteEndpointsTest : public tovani::testing::EndpointTest {};

// The expected query is a list of pairs, so a changed order of parameters fails as well as a
// changed value.
TEST_F(RouteEndpointsTest, RouteRequestSendsItsQueryInOrderAndItsHeaders) {
    struct Case {
        const char* name;
        QString country;
        std::optional<QString> avoid;
        std::optional<QString> avoidTransport;
        Query expected;
    };
    // The country is trimmed and upper-cased, so " de\n" becomes "DE"; a text that is not two
    // letters then is left out, not sent as it is. The two avoid values treat empty text
    // differently: an empty avoid is dropped, while an empty avoid_transport is still sent, and
    // only a missing one is omitted.
    const std::vector<Case> cases{
        {"country normalised",
         " de\n",
         std::nullopt,
         std::nullopt,
         {{"country", "DE"}, {"xhttp", "1"}, {"network_type", "wifi"}}},
        {"three letters",
         "deu",
         std::nullopt,
         std::nullopt,
         {{"xhttp", "1"}, {"network_type", "wifi"}}},
        {"digit", "d1", std::nullopt, std::nullopt, {{"xhttp", "1"}, {"network_type", "wifi"}}},
        {"empty avoid, empty transport",
         "",
         QString(""),
         QString(""),
         {{"avoid_transport", ""}, {"xhttp", "1"}, {"network_type", "wifi"}}},
        {"all",
         "us",
         QString("edge.example"),
         QString("xhttp"),
         {{"country", "US"},
          {"avoid", "edge.example"},
          {"avoid_transport", "xhttp"},
          {"xhttp", "1"},
          {"network_type", "wifi"}}},
    };
    backend.script("/api/sub", Answer::json(200, {{"config", "vless://a"}}));
    for (const auto& c : cases) {
        // One script serves all the cases, but the recorded requests pile up, so they are cleared
        // to leave just the current case's request to look at.
        backend.clearRequests();
        run(client->fetchSubSnapshot("tok", "wifi", 42, c.avoid, c.avoidTransport, c.country,
                                     false));
        const auto request = onlyRequest("GET", "/api/sub");
        EXPECT_EQ(request.query, c.expected) << c.name;
        EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer tok"));
        EXPECT_EQ(request.header("X-Tovani-Network-Type"), QByteArray("wifi"));
        EXPECT_EQ(request.header("X-Tovani-Network-Generation"), QByteArray("42"));
        EXPECT_EQ(request.header("X-Tovani-Route-Policy"), QByteArray("1"));
        EXPECT_EQ(request.header("X-Tovani-Subset"), QByteArray("1"));
        EXPECT_TRUE(request.body.isEmpty());
    }
}

TEST_F(RouteEndpointsTest, RouteAnswersDecodeWithTheirHint) {
    backend.script("/api/sub", Answer::json(429, {{"limit", 5}, {"config", "vless://a"}},
                                            {{"Retry-After", "30"}}));
    const SubSnapshot limited =
        run(client->fetchSubSnapshot("tok", "ethernet", 0, std::nullopt, std::nullopt, "", false));
    // On 429 only the limit and the Retry-After hint, as 30.0 seconds, are kept. The config in the
    // same body must not show up in the snapshot.
    EXPECT_EQ(limited, (SubSnapshot{429, {}, {}, 5, {}, 30.0, {}}));

    // Probe times arrive in milliseconds and are decoded to seconds: 4000 becomes 4.0 and 500
    // becomes 0.5. The served location is upper-cased, "nl" to "NL".
    backend.script("/api/sub", Answer::json(200, QJsonDocument::fromJson(R"({"config":"vless://a",
                       "configs":["vless://a","vless://b"],
                       "route_policy":{"version":1,"diagnostic_context_id":"ctx_0123456789abcdefghij",
                                       "probe":{"deadline_ms":4000,"retries":1,"retry_gap_ms":500}},
                       "location":{"requested":"de","served":"nl","fallback":true,"reason":"busy"}})")
                                                     .object()));
    const SubSnapshot ok =
        run(client->fetchSubSnapshot("tok", "wifi", 1, std::nullopt, std::nullopt, "de", false));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.config, "vless://a");
    EXPECT_EQ(ok.configs, QStringList({"vless://a", "vless://b"}));
    ASSERT_TRUE(ok.routePolicy);
    EXPECT_EQ(ok.routePolicy->diagnosticContextId, "ctx_0123456789abcdefghij");
    EXPECT_EQ(ok.routePolicy->probeDeadline, 4.0);
    EXPECT_EQ(ok.routePolicy->probeRetries, 1);
    EXPECT_EQ(ok.routePolicy->probeRetryGap, 0.5);
    ASSERT_TRUE(ok.location);
    EXPECT_EQ(ok.location->served, "NL");
}

// A lost connection gives a value equal to a default-constructed snapshot instead of an error, so
// changing a default in that type also changes what callers see when no answer comes.
TEST_F(RouteEndpointsTest, RouteRequestWithoutAnswerGivesStatusMinusOne) {
    backend.script("/api/sub", Answer::closeConnection());
    EXPECT_EQ(
        run(client->fetchSubSnapshot("tok", "wifi", 1, std::nullopt, std::nullopt, "", false)),
        SubSnapshot{});
}

TEST_F(RouteEndpointsTest, RouteOutcomeSendsOrdinalsZeroToThreeOnly) {
    backend.script("/api/route/outcome", Answer::json(200, {}));
    // These are the nearest values outside the range on each side. The client drops them itself,
    // and the call still completes.
    for (int ordinal : {-1, 4}) {
        run(client->reportRouteOutcome("tok", "ctx_0123456789abcdefghij", ordinal, true));
    }
    // Must come before the valid report below, which does leave a request.
    EXPECT_TRUE(backend.requests().isEmpty());

    // Ordinal 0 and false are both real values and must appear in the body, not be left out as if
    // unset.
    run(client->reportRouteOutcome("tok", "ctx_0123456789abcdefghij", 0, false));
    const auto request = onlyRequest("POST", "/api/route/outcome");
    EXPECT_EQ(bodyOf(request), (QJsonObject{{"diagnostic_context_id", "ctx_0123456789abcdefghij"},
                                            {"candidate_ordinal", 0},
                                            {"success", false}}));
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer tok"));
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json"));
    EXPECT_TRUE(request.query.isEmpty());
}

} // namespace
