/*
 * Runs the account calls of APIClient against a local scripted backend and checks both what goes
 * over the wire and what comes back. A test scripts an answer for a path, runs the call to its
 * end, then inspects the recorded request for method, path, query, body and headers. Where several
 * calls share a test, the records are cleared between table rows so that the request checks see
 * one call at a time. The geolocation calls differ from the others: they carry no token and leave
 * the client's sticky base where it was.
 */
#include "kit/tests/endpoint_fixture.h"

using namespace std::chrono_literals;
using tovani::dev::Answer;
using tovani::dev::DevBackend;
using tovani::kit::APIClient;
using tovani::kit::DeviceInfo;
using tovani::kit::DeviceList;
using tovani::kit::ExitLocations;
using tovani::kit::GeoInfo;

namespace {

class AccountEndpointsTest : public tovani::testing::EndpointTest {};

TEST_F(AccountEndpointsTest, DevicesAreFetchedWithTheToken) {
    backend.script("/api/devices",
                   Answer::json(200, QJsonDocument::fromJson(
                                         R"({"limit":2,"devices":[{"device_id":"a","name":"Mac",
                                             "created_at":0,"current":true}]})")
                                         .object()));
    EXPECT_EQ(
        run(client->fetchDevices("tok")),
        (DeviceList{
            2, {DeviceInfo{"a", "Mac", QDateTime::fromSecsSinceEpoch(0, Qt::UTC), true, true}}}));
    const auto request = onlyRequest("GET", "/api/devices");
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer tok"));
    EXPECT_TRUE(request.query.isEmpty());

    // Scripting the same path again replaces the earlier answer, so the second call sees the 401
    // and yields no list.
    backend.script("/api/devices", Answer::empty(401));
    EXPECT_EQ(run(client->fetchDevices("tok")), std::nullopt);
}

TEST_F(AccountEndpointsTest, RemovalIsTrueOnlyFor200WithOkTrue) {
    struct Case {
        Answer answer;
        bool expected;
    };
    // The status must be 200 and ok must read as true. The number 1 counts as true, but 2 and the
    // string "true" do not, and a 404 fails even with ok set to true.
    const std::vector<Case> cases{
        {Answer::json(200, {{"ok", true}}), true},
        {Answer::json(200, {{"ok", false}}), false},
        {Answer::json(200, {{"ok", 1}}), true},
        {Answer::json(200, {{"ok", 0}}), false},
        {Answer::json(200, {{"ok", 2}}), false},
        {Answer::json(200, {{"ok", "true"}}), false},
        {Answer::json(200, {}), false},
        {Answer::json(404, {{"ok", true}}), false},
        {Answer::closeConnection(), false},
    };
    for (const auto& c : cases) {
        // The backend keeps its records across rows, so without clearing them the count of one
        // below would fail from the second row on.
        backend.clearRequests();
        backend.script("/api/devices/delete", c.answer);
        EXPECT_EQ(run(client->removeDevice("tok", "dev-2")), c.expected) << c.answer.status;
        // One copy, also when the connection is dropped.
        ASSERT_EQ(backend.requests().size(), 1);
        const auto request = backend.requests().last();
        EXPECT_EQ(request.path, "/api/devices/delete");
        EXPECT_EQ(bodyOf(request), (QJsonObject{{"device_id", "dev-2"}}));
        EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer tok"));
    }
}

TEST_F(AccountEndpointsTest, SignOutAndDeletionSendTheTokenTwice) {
    // The 500 shows that signing out sends its request in full whatever the server answers; the
    // call hands back nothing to check.
    backend.script("/api/auth/logout", Answer::empty(500));
    run(client->logout("tok"));
    const auto logout = onlyRequest("POST", "/api/auth/logout");
    EXPECT_EQ(bodyOf(logout), (QJsonObject{{"token", "tok"}}));
    EXPECT_EQ(logout.header("Authorization"), QByteArray("Bearer tok"));

    struct Case {
        int status;
        bool expected;
    };
    // Deletion succeeds on exactly 200; another 2xx status such as 204 still counts as a failure.
    // The body is empty in these rows, so the result rests on the status alone.
    for (const Case& c : std::vector<Case>{{200, true}, {204, false}, {401, false}}) {
        backend.clearRequests();
        backend.script("/api/account/delete", Answer::empty(c.status));
        EXPECT_EQ(run(client->deleteAccount("tok")), c.expected) << c.status;
        const auto deletion = onlyRequest("POST", "/api/account/delete");
        EXPECT_EQ(bodyOf(deletion), (QJsonObject{{"token", "tok"}}));
        EXPECT_EQ(deletion.header("Authorization"), QByteArray("Bearer tok"));
    }
}

TEST_F(AccountEndpointsTest, GeolocationClosesTheConnectionAndSendsNoToken) {
    backend.script("/api/geo", Answer::json(200, {{"country_code", "de"}, {"ip", "203.0.113.1"}}));
    EXPECT_EQ(run(client->fetchGeo()), (GeoInfo{"203.0.113.1", "", "", "DE"}));
    const auto request = onlyRequest("GET", "/api/geo");
    EXPECT_EQ(request.header("Connection"), QByteArray("close"));
    EXPECT_EQ(request.header("Authorization"), std::nullopt);

    backend.script("/api/geo", Answer::json(200, {{"success", false}, {"ip", "x"}}));
    EXPECT_EQ(run(client->fetchGeo()), std::nullopt);
}

// The sticky base is index 1, which drops the connection, so the call moves on to index 0 and gets
// its answer there. An ordinary request would then make index 0 the sticky base; here it must stay
// 1, so that a geolocation lookup cannot redirect the account calls that follow.
TEST(GeolocationBasesTest, StartsAtTheStickyBaseAndLeavesItAlone) {
    tovani::platform::VirtualClock clock;
    DevBackend first(clock);
    DevBackend second(clock);
    ASSERT_TRUE(first.listen());
    ASSERT_TRUE(second.listen());
    first.script("/api/geo", Answer::json(200, {{"ip", "first"}}));
    second.script("/api/geo", Answer::closeConnection());
    APIClient client({first.baseUrl(), second.baseUrl()}, nullptr, clock);
    client.setActive(1);
    const auto geo = tovani::testing::runSync(client.fetchGeo());
    ASSERT_TRUE(geo);
    EXPECT_EQ(*geo, (GeoInfo{"first", "", "", ""}));
    EXPECT_FALSE(second.requests().isEmpty());
    EXPECT_EQ(first.requests().size(), 1);
    EXPECT_EQ(client.active(), 1);
}

TEST_F(AccountEndpointsTest, ExitLocationsQueryStatusAndHint) {
    struct Case {
        QString selected;
        QString lang;
        QList<std::pair<QString, QString>> query;
    };
    // The selected code is trimmed and upper-cased, so " fr " is sent as "FR", and it is left out
    // unless two characters remain: "fra" is dropped while its lang is still sent. Empty values
    // add no query item, and selected comes before lang.
    const std::vector<Case> cases{
        {"", "", {}},
        {" fr ", "", {{"selected", "FR"}}},
        {"fra", "de", {{"lang", "de"}}},
        {"nl", "en", {{"selected", "NL"}, {"lang", "en"}}},
    };
    backend.script(
        "/api/locations",
        Answer::json(200, QJsonDocument::fromJson(
                              R"({"enabled":true,"ttl":120,"countries":[{"code":"nl"}]})")
                              .object()));
    for (const auto& c : cases) {
        backend.clearRequests();
        const auto answer = run(client->fetchExitLocations("tok", c.selected, c.lang));
        EXPECT_EQ(answer.status, 200);
        ASSERT_TRUE(answer.locations);
        EXPECT_EQ(answer.locations->ttl, 120);
        EXPECT_EQ(answer.locations->countries.size(), 1);
        const auto request = onlyRequest("GET", "/api/locations");
        EXPECT_EQ(request.query, c.query);
        EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer tok"));
    }

    // Locations are decoded only from a 200, so the body's enabled flag is ignored here. The
    // Retry-After header comes back as the number of seconds, 60.0.
    backend.script("/api/locations",
                   Answer::json(429, {{"enabled", true}}, {{"Retry-After", "60"}}));
    EXPECT_EQ(run(client->fetchExitLocations("tok", "", "")),
              (APIClient::ExitLocationsAnswer{429, std::nullopt, 60.0}));
    // A 200 whose body is no object keeps its status, which lets a caller tell it from the dropped
    // connection below, where the status is -1.
    backend.script("/api/locations", Answer::text(200, "[]"));
    EXPECT_EQ(run(client->fetchExitLocations("tok", "", "")),
              (APIClient::ExitLocationsAnswer{200, std::nullopt, std::nullopt}));
    backend.script("/api/locations", Answer::closeConnection());
    EXPECT_EQ(run(client->fetchExitLocations("tok", "", "")),
              (APIClient::ExitLocationsAnswer{-1, std::nullopt, std::nullopt}));
}

} // namespace
