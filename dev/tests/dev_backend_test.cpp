/*
 * Checks the in-process HTTP backend over real loopback connections, with its delays driven by a
 * virtual clock. The fixture gives each of its tests a fresh listening backend; a test sets up
 * answers by path, sends requests with get() or fetch(), and compares what the client received
 * with what the backend recorded. Delayed answers move on when the test advances the clock, so a
 * 30-second delay costs no real time. Ports are tested with backends made outside the fixture.
 */
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <qcoro/qcoronetworkreply.h>

#include "dev/dev_backend.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::dev::Answer;
using tovani::dev::DevBackend;
using tovani::dev::RecordedRequest;
using tovani::testing::runSync;

namespace {

struct Fetched {
    // -1 means no HTTP answer arrived; `error` then holds the reason.
    int status = -1;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QByteArray contentType;
    QByteArray retryAfter;
};

QCoro::Task<Fetched> fetch(QNetworkAccessManager& manager, QNetworkRequest request,
                           QByteArray method = "GET", QByteArray body = {}) {
    QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
    co_await reply;
    Fetched fetched;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    fetched.status = status.isValid() ? status.toInt() : -1;
    fetched.error = reply->error();
    // A reply whose connection failed may be closed, and reading a closed device makes Qt print a
    // warning.
    if (reply->isOpen()) {
        fetched.body = reply->readAll();
    }
    fetched.contentType = reply->rawHeader("Content-Type");
    fetched.retryAfter = reply->rawHeader("Retry-After");
    reply->deleteLater();
    co_return fetched;
}

class DevBackendTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a backend without a port.
    void SetUp() override { ASSERT_TRUE(backend.listen()); }

    QUrl url(const QString& path, QList<std::pair<QString, QString>> query = {}) const {
        QUrl url = backend.baseUrl();
        url.setPath(path);
        if (!query.isEmpty()) {
            // QUrlQuery keeps the order and repeated keys of its items, which the recording test
            // depends on.
            QUrlQuery items;
            items.setQueryItems(query);
            url.setQuery(items);
        }
        return url;
    }

    Fetched get(const QString& path) {
        return runSync(fetch(manager, QNetworkRequest(url(path)))).value();
    }

    // Declared before the backend, which is constructed with it and has to be destroyed first.
    tovani::platform::VirtualClock clock;
    DevBackend backend{clock};
    QNetworkAccessManager manager;
};

TEST_F(DevBackendTest, ListensOnLoopbackAndAnswersUnknownPathsWith404) {
    EXPECT_EQ(backend.baseUrl().host(), "127.0.0.1");
    EXPECT_NE(backend.port(), 0);
    const auto fetched = get("/nowhere");
    EXPECT_EQ(fetched.status, 404);
}

TEST_F(DevBackendTest, RecordsMethodPathQueryInOrderHeadersAndBody) {
    backend.route("POST", "/api/thing", [](const RecordedRequest&) {
        return Answer::json(200, {{"ok", true}});
    });
    // A repeated key, unsorted names, an empty value and an "&" inside a value: storing the query
    // in a map, or splitting it after decoding, would change this list.
    QNetworkRequest request(
        url("/api/thing", {{"zeta", "1"}, {"alpha", "a b&c"}, {"empty", ""}, {"zeta", "2"}}));
    request.setRawHeader("X-Tovani-Test", "value");
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    const auto fetched = runSync(fetch(manager, request, "POST", R"({"k":1})")).value();
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, R"({"ok":true})");

    ASSERT_EQ(backend.requests().size(), 1);
    const RecordedRequest& recorded = backend.requests().front();
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.path, "/api/thing");
    const QList<std::pair<QString, QString>> expectedQuery{
        {"zeta", "1"}, {"alpha", "a b&c"}, {"empty", ""}, {"zeta", "2"}};
    EXPECT_EQ(recorded.query, expectedQuery);
    // Sent as X-Tovani-Test and looked up in lower case, so the case of a header name must not
    // matter.
    EXPECT_EQ(recorded.header("x-tovani-test"), QByteArray("value"));
    EXPECT_EQ(recorded.header("content-type"), QByteArray("application/json"));
    // An absent header is told apart from one with an empty value.
    EXPECT_EQ(recorded.header("missing"), std::nullopt);
    EXPECT_EQ(recorded.body, R"({"k":1})");
}

TEST_F(DevBackendTest, RouteAnswersOnlyItsMethod) {
    backend.route("GET", "/api/only-get",
                  [](const RecordedRequest&) { return Answer::text(200, "yes"); });
    EXPECT_EQ(get("/api/only-get").body, "yes");
    QNetworkRequest request(url("/api/only-get"));
    // A known path with the wrong method gives 405, while an unknown path gives 404.
    EXPECT_EQ(runSync(fetch(manager, request, "POST", "{}")).value().status, 405);
}

TEST_F(DevBackendTest, ScriptedAnswersOverrideRoutesQueuedFirst) {
    backend.route("GET", "/api/x",
                  [](const RecordedRequest&) { return Answer::text(200, "route"); });
    backend.script("/api/x", Answer::text(503, "scripted", {{"Retry-After", "30"}}));
    backend.enqueue("/api/x", Answer::text(299, "first"));
    backend.enqueue("/api/x", Answer::text(520, "second"));

    struct Expected {
        int status;
        QByteArray body;
    };
    // Queued answers are used once, in order; after them the scripted one repeats, and the route
    // is not reached until the scripts are cleared.
    const std::vector<Expected> expected{
        {299, "first"}, {520, "second"}, {503, "scripted"}, {503, "scripted"}};
    for (const auto& e : expected) {
        const auto fetched = get("/api/x");
        EXPECT_EQ(fetched.status, e.status);
        EXPECT_EQ(fetched.body, e.body);
    }
    EXPECT_EQ(get("/api/x").retryAfter, "30");
    backend.clearScripts();
    EXPECT_EQ(get("/api/x").body, "route");
}

TEST_F(DevBackendTest, JsonAnswerCarriesItsContentType) {
    backend.script("/j", Answer::json(201, {{"a", 1}}));
    const auto fetched = get("/j");
    EXPECT_EQ(fetched.status, 201);
    EXPECT_EQ(fetched.contentType, "application/json");
}

TEST_F(DevBackendTest, ClosedConnectionGivesNoHttpAnswer) {
    backend.script("/drop", Answer::closeConnection());
    const auto fetched = get("/drop");
    EXPECT_EQ(fetched.status, -1);
    EXPECT_NE(fetched.error, QNetworkReply::NoError);
    // The request did arrive, so the missing status comes from the dropped connection and not from
    // a failure to connect.
    EXPECT_FALSE(backend.requests("/drop").isEmpty());
}

TEST_F(DevBackendTest, DelayedAnswerArrivesWhenItsDelayHasPassed) {
    backend.script("/slow", Answer::text(200, "late").after(30s));
    QNetworkReply* reply = manager.get(QNetworkRequest(url("/slow")));
    // The delay runs from the request's arrival, so the clock may not move before the backend has
    // it.
    ASSERT_TRUE(tovani::testing::waitUntil([&] { return !backend.requests("/slow").isEmpty(); }));
    // 29 seconds is one short of the delay; the further second below makes exactly 30, which has
    // to be enough.
    clock.advance(29s);
    // Gives an answer sent too early the chance to show up before the check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(reply->isFinished());
    clock.advance(1s);
    ASSERT_TRUE(tovani::testing::waitUntil([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->readAll(), "late");
    delete reply;
}

TEST_F(DevBackendTest, HeldOrDelayedAnswersToAClientThatLeftAreDropped) {
    backend.enqueue("/gone", Answer::hang());
    backend.enqueue("/gone", Answer::text(200, "late").after(30s));
    for (int i = 1; i <= 2; ++i) {
        QNetworkReply* reply = manager.get(QNetworkRequest(url("/gone")));
        // Waits for this round's request, the i-th on the path, to be recorded; an earlier abort
        // could cancel it before it was sent.
        ASSERT_TRUE(
            tovani::testing::waitUntil([&] { return backend.requests("/gone").size() == i; }));
        reply->abort();
        delete reply;
    }
    // The delayed answer fires against a closed connection; the server keeps working.
    clock.advance(30s);
    // Both queued answers are used up and the path has no route, so a 404 shows a backend that
    // still answers.
    EXPECT_EQ(get("/gone").status, 404);
}

TEST(DevBackendPorts, SeveralBackendsListenOnSeveralPorts) {
    DevBackend first;
    DevBackend second;
    ASSERT_TRUE(first.listen());
    ASSERT_TRUE(second.listen());
    EXPECT_NE(first.port(), second.port());
    DevBackend clash;
    // A port in use makes listen() fail instead of falling back to another port.
    EXPECT_FALSE(clash.listen(first.port()));
}

} // namespace
