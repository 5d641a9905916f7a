/*
 * Tests the request path of APIClient against local backends: which base is tried, which answer is
 * returned, when an attempt ends and what a request looks like on the wire. Time limits run on a
 * virtual clock shared by client and backends, so a base that never answers costs no real waiting.
 * Bases builds a set of backends with chosen behaviours and records which ones a request reached.
 * Calls that need the clock moved or a cancellation run through capture and are polled with
 * waitUntil, while the rest go through runSync. Where no base gives an answer, the result equals a
 * default APIResponse, whose status is -1.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QNetworkAccessManager>

#include <memory>
#include <vector>

#include "dev/dev_backend.h"
#include "kit/api/api_client.h"
#include "kit/api/app_constants.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"
#include "testsupport/test_tls.h"

using namespace std::chrono_literals;
using tovani::dev::Answer;
using tovani::dev::DevBackend;
using tovani::dev::RecordedRequest;
using tovani::kit::APIClient;
using tovani::kit::APIResponse;
using tovani::kit::HeaderFields;
using tovani::platform::CancellationToken;
using tovani::platform::VirtualClock;
using tovani::testing::runSync;
using tovani::testing::waitUntil;

namespace {

// Serves both as the limit given to a request and as the step the clock is advanced by, so one
// step ends exactly one silent attempt.
constexpr auto kTimeout = 10s;

// Lets a test act while the request is in flight, then leaves the response in out. Both parameters
// are taken by value so that the coroutine frame owns them; a reference could dangle once the
// coroutine suspends.
QCoro::Task<> capture(QCoro::Task<APIResponse> task,
                      std::shared_ptr<std::optional<APIResponse>> out) {
    out->emplace(co_await std::move(task));
}

// A port with nothing listening: connections to it are refused at once.
QUrl refusingBase() {
    // Listening first obtains a real port. The backend is destroyed on return, which closes that
    // port, while the URL is returned as a value and stays usable.
    DevBackend closed;
    EXPECT_TRUE(closed.listen());
    return closed.baseUrl();
}

// Behaviour of one base for a whole call.
struct Base {
    enum class Kind { answer, hang, refuse };
    Kind kind = Kind::answer;
    // Read only when kind is answer.
    int status = 200;
};
Base answers(int status) {
    return {Base::Kind::answer, status};
}
const Base hangs{Base::Kind::hang};
const Base refuses{Base::Kind::refuse};

// Several bases, each a backend of its own (or a refusing port), sharing one
// virtual clock with the client so an attempt's time limit passes on demand.
class Bases {
public:
    // Keeps the order of the behaviours, so an index into them is also the index of the base in
    // urls() and in the client. The clock is held by reference and must outlive this object.
    Bases(const std::vector<Base>& behaviours, VirtualClock& clock) : clock_(clock) {
        for (std::size_t i = 0; i < behaviours.size(); ++i) {
            const Base& base = behaviours[i];
            if (base.kind == Base::Kind::refuse) {
                urls_.append(refusingBase());
                // An empty place keeps the backends lined up with the URLs; without it the bases
                // after a refusing one would shift by one.
                backends_.push_back(nullptr);
                continue;
            }
            auto backend = std::make_unique<DevBackend>(clock);
            EXPECT_TRUE(backend->listen());
            // The body and the X-Base header both carry the index of the base, so a test can tell
            // whose answer came back even when two bases give the same status.
            backend->script("/api/test",
                            base.kind == Base::Kind::hang
                                ? Answer::hang()
                                : Answer::text(base.status, "base" + QByteArray::number(int(i)),
                                               {{"X-Base", QByteArray::number(int(i))}}));
            // The handler captures this, so the object must stay where it was built. Whether the
            // base hangs is copied into the handler, because base refers to an element of the
            // caller's vector, which may be gone by the time a request arrives.
            QObject::connect(backend.get(), &DevBackend::requestReceived, backend.get(),
                             [this, i, hang = base.kind == Base::Kind::hang] {
                                 tried_.push_back(int(i));
                                 hungPending_ += hang ? 1 : 0;
                             });
            urls_.append(backend->baseUrl());
            backends_.push_back(std::move(backend));
        }
    }

    const QList<QUrl>& urls() const { return urls_; }
    const std::vector<int>& tried() const { return tried_; }
    DevBackend& backend(int i) { return *backends_.at(i); }

    // Runs a started request to its end, letting the time limit pass for
    // every attempt that reached a base which never answers.
    APIResponse finish(QCoro::Task<APIResponse> task) {
        // Alternates between waiting and moving the clock until the response is there. With three
        // hanging bases, three requests arrive one after the other, each followed by a step of 10
        // s, and only then does the call end without an answer.
        auto result = std::make_shared<std::optional<APIResponse>>();
        auto driver = capture(std::move(task), result);
        while (!result->has_value()) {
            // The clock may move only once the request has arrived. Moving it earlier could end
            // the attempt before the backend has seen it, and the base would be missing from
            // tried().
            if (!waitUntil([&] { return result->has_value() || hungPending_ > 0; })) {
                ADD_FAILURE() << "request did not finish";
                // Gives an empty response instead of looping forever, so the caller's remaining
                // checks still run and report.
                return {};
            }
            if (hungPending_ > 0) {
                // One arrival pays for one time limit, so the next attempt gets its full limit.
                --hungPending_;
                clock_.advance(kTimeout);
            }
        }
        return **result;
    }

private:
    VirtualClock& clock_;
    QList<QUrl> urls_;
    std::vector<std::unique_ptr<DevBackend>> backends_;
    // Base indexes in the order their requests arrived. A refusing base never appears, since no
    // backend is there to see the attempt.
    std::vector<int> tried_;
    // Requests that reached a hanging base and whose time limit has not been let pass yet.
    int hungPending_ = 0;
};

// The path matches the one Bases scripts, so a test varies only the failover flag and the
// cancellation.
QCoro::Task<APIResponse> call(APIClient& client, bool failover,
                              CancellationToken cancellation = {}) {
    return client.request(APIClient::Method::get, "api/test", {}, std::nullopt, std::nullopt, {},
                          kTimeout, failover, cancellation);
}

TEST(APIClientFailoverTest, FollowsTheFailoverTable) {
    struct Case {
        const char* name;
        std::vector<Base> bases;
        int activeBefore;
        bool failover;
        std::vector<int> tried;
        int status;
        // Index of the base whose answer comes back; -1 for none.
        int answeredBy;
        int activeAfter;
    };
    // Without failover the bases are tried from the sticky one, wrapping around, and any status
    // ends the call. With failover they are tried from index 0, and a 5xx is kept while the next
    // base is tried; the last 5xx is returned if nothing better comes. Silence and refusal move on
    // in both modes. An answer below 500 makes its base the sticky one, but a 5xx kept during
    // failover does not. In the row with 503, refusal and 404, the 503 is put aside, index 2
    // answers, and the sticky base goes from 0 to 2.
    const std::vector<Case> cases{
        {"sticky base first, silent, then the other",
         {answers(200), hangs},
         1,
         false,
         {1, 0},
         200,
         0,
         0},
        {"refused sticky base moves on", {answers(200), refuses}, 1, false, {0}, 200, 0, 0},
        {"sticky base answers", {answers(200), answers(200)}, 1, false, {1}, 200, 1, 1},
        {"5xx without failover is final", {answers(503), answers(200)}, 0, false, {0}, 503, 0, 0},
        {"5xx from the sticky base is final",
         {answers(200), answers(503)},
         1,
         false,
         {1},
         503,
         1,
         1},
        {"4xx moves the sticky base", {refuses, answers(429)}, 0, false, {1}, 429, 1, 1},
        {"failover starts at the first base",
         {answers(200), answers(200)},
         1,
         true,
         {0},
         200,
         0,
         0},
        {"failover: 5xx then silence keeps the 5xx",
         {answers(502), hangs},
         1,
         true,
         {0, 1},
         502,
         0,
         1},
        {"failover: 5xx then refusal keeps the 5xx",
         {answers(502), refuses},
         1,
         true,
         {0},
         502,
         0,
         1},
        {"failover: 5xx from both gives the last",
         {answers(502), answers(503)},
         1,
         true,
         {0, 1},
         503,
         1,
         1},
        {"failover: 5xx then 404 moves the sticky base",
         {answers(503), refuses, answers(404)},
         0,
         true,
         {0, 2},
         404,
         2,
         2},
        {"three bases from index 2 wrap around",
         {hangs, hangs, hangs},
         2,
         false,
         {2, 0, 1},
         -1,
         -1,
         2},
        {"three bases: silence, refusal, answer",
         {refuses, answers(200), hangs},
         2,
         false,
         {2, 1},
         200,
         1,
         1},
        {"every base refuses", {refuses, refuses}, 1, true, {}, -1, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh clock, set of backends and client for each row, since the sticky base and the
        // arrival record would otherwise carry over.
        VirtualClock clock;
        Bases bases(c.bases, clock);
        APIClient client(bases.urls(), nullptr, clock);
        client.setActive(c.activeBefore);
        const APIResponse response = bases.finish(call(client, c.failover));
        EXPECT_EQ(bases.tried(), c.tried);
        EXPECT_EQ(response.status, c.status);
        // Checks the body and a header besides the status, so an answer pieced together from two
        // bases would be noticed, for instance when an earlier 5xx is put aside and returned
        // later.
        if (c.answeredBy >= 0) {
            EXPECT_EQ(response.data, "base" + QByteArray::number(c.answeredBy));
            EXPECT_EQ(response.headers.value("x-base"), QString::number(c.answeredBy));
        } else {
            EXPECT_EQ(response, APIResponse{});
        }
        EXPECT_EQ(client.active(), c.activeAfter);
    }
}

// An empty list of bases must still let the call complete instead of waiting for an attempt that
// never starts.
TEST(APIClientFailoverTest, NoBasesSendsNothing) {
    VirtualClock clock;
    APIClient client({}, nullptr, clock);
    EXPECT_EQ(runSync(call(client, true)), APIResponse{});
}

// A connection dropped after the request arrived is treated like silence, so even without failover
// the next base is tried and becomes the sticky one.
TEST(APIClientFailoverTest, ClosedConnectionCountsAsNoAnswer) {
    VirtualClock clock;
    DevBackend dropping(clock);
    DevBackend answering(clock);
    ASSERT_TRUE(dropping.listen());
    ASSERT_TRUE(answering.listen());
    dropping.script("/api/test", Answer::closeConnection());
    answering.script("/api/test", Answer::text(200, "ok"));
    APIClient client({dropping.baseUrl(), answering.baseUrl()}, nullptr, clock);
    const auto response = runSync(call(client, false));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(client.active(), 1);
    // Shows that the dropping base really was tried first; the answer alone would also fit a
    // client that skipped it.
    EXPECT_FALSE(dropping.requests().isEmpty());
}

// A base whose connection closes after the whole request was read: the
// network stack would send the request again on a new connection, and a
// one-time code verified by the first copy would fail the second.
TEST(APIClientFailoverTest, EachBaseGetsOneCopyWhenTheConnectionCloses) {
    struct Case {
        const char* name;
        APIClient::Method method;
        std::optional<QJsonObject> body;
        bool failover;
    };
    // Both failover settings must behave alike here, as a closed connection is no 5xx and moves on
    // in either mode. The POST rows carry a body, for which a second copy would do the most harm.
    const std::vector<Case> cases{
        {"get", APIClient::Method::get, std::nullopt, false},
        {"get with failover", APIClient::Method::get, std::nullopt, true},
        {"post", APIClient::Method::post, QJsonObject{{"code", "123456"}}, false},
        {"post with failover", APIClient::Method::post, QJsonObject{{"code", "123456"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        DevBackend first(clock);
        DevBackend second(clock);
        ASSERT_TRUE(first.listen());
        ASSERT_TRUE(second.listen());
        first.script("/api/test", Answer::closeConnection());
        second.script("/api/test", Answer::closeConnection());
        APIClient client({first.baseUrl(), second.baseUrl()}, nullptr, clock);
        const auto response = runSync(client.request(c.method, "api/test", {}, c.body, std::nullopt,
                                                     {}, kTimeout, c.failover, {}));
        ASSERT_TRUE(response);
        // Both bases dropped the connection, so there is no status to report.
        EXPECT_EQ(response->status, -1);
        // Copies the network stack sends on its own arrive before the reply ends.
        ASSERT_EQ(first.requests().size(), 1);
        ASSERT_EQ(second.requests().size(), 1);
        if (c.body) {
            // Compares the parsed object, so this check does not depend on how the JSON is laid
            // out.
            EXPECT_EQ(QJsonDocument::fromJson(first.requests().front().body).object(), *c.body);
            EXPECT_EQ(first.requests().front().header("Content-Type"), "application/json");
        }
    }
}

// Checks both sides of the limit: at 9.999 s the attempt must still be running, and the last
// millisecond must end it.
TEST(APIClientTimeLimitTest, AnAttemptEndsExactlyAtItsTimeLimit) {
    VirtualClock clock;
    DevBackend silent(clock);
    ASSERT_TRUE(silent.listen());
    silent.script("/api/test", Answer::hang());
    APIClient client({silent.baseUrl()}, nullptr, clock);
    auto result = std::make_shared<std::optional<APIResponse>>();
    auto driver = capture(call(client, false), result);
    // Waits until the request has arrived, so the clock moves while the attempt is in flight and
    // not before it was sent.
    ASSERT_TRUE(waitUntil([&] { return !silent.requests().isEmpty(); }));
    clock.advance(kTimeout - 1ms);
    // Gives an attempt that ended too early the chance to deliver its result. Without this the
    // next check could pass merely because no event had been handled.
    QCoreApplication::processEvents();
    EXPECT_FALSE(result->has_value());
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, APIResponse{});
}

// The clock is never moved, so only the cancellation can end the hanging attempt. Failover is on
// and index 1 would answer with 200, yet the call must end empty with index 0 as the only base
// tried.
TEST(APIClientTimeLimitTest, CancellationEndsTheAttemptAndTriesNoOtherBase) {
    VirtualClock clock;
    Bases bases({hangs, answers(200)}, clock);
    APIClient client(bases.urls(), nullptr, clock);
    CancellationToken cancellation;
    auto result = std::make_shared<std::optional<APIResponse>>();
    auto driver = capture(call(client, true, cancellation), result);
    // Cancelling before the request reached the first base would test a different case and leave
    // tried() empty.
    ASSERT_TRUE(waitUntil([&] { return !bases.tried().empty(); }));
    // The call received the token by value, so this also shows that cancelling one copy reaches
    // the others.
    cancellation.cancel();
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }));
    EXPECT_EQ(**result, APIResponse{});
    EXPECT_EQ(bases.tried(), std::vector<int>{0});
}

// Sends single requests to one echo path and looks at their form. The tests build their own client
// because its base path or network manager is often what they vary.
class APIClientShapeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(backend.listen());
        backend.script("/api/echo", Answer::json(200, {{"ok", true}}));
    }

    // Clears the records first, so the one returned belongs to this call, and expects exactly one
    // request answered with 200. A test that scripts another status for the echo path cannot use
    // it.
    RecordedRequest send(APIClient& client, APIClient::Method method,
                         std::optional<QJsonObject> body, std::optional<QString> token,
                         HeaderFields headers = {}, APIClient::QueryItems query = {}) {
        backend.clearRequests();
        const auto response = runSync(
            client.request(method, "api/echo", query, body, token, headers, kTimeout, false));
        EXPECT_TRUE(response && response->status == 200);
        EXPECT_EQ(backend.requests().size(), 1);
        // Yields an empty record when nothing arrived, where indexing would crash after the failed
        // check above.
        return backend.requests().value(0);
    }

    VirtualClock clock;
    // Must stay declared after clock, because members are built in declaration order and this one
    // is built from it.
    DevBackend backend{clock};
};

TEST_F(APIClientShapeTest, AuthorizationFollowsTheTokenAndYieldsToTheCallsHeaders) {
    APIClient client({backend.baseUrl()}, nullptr, clock);
    struct Case {
        std::optional<QString> token;
        HeaderFields headers;
        std::optional<QByteArray> authorization;
    };
    // An empty token counts as no token and sends no header, instead of a bare "Bearer ". An
    // Authorization header given with the call replaces the one made from the token.
    const std::vector<Case> cases{
        {QString("tok-123"), {}, QByteArray("Bearer tok-123")},
        {QString(""), {}, std::nullopt},
        {std::nullopt, {}, std::nullopt},
        {QString("tok"), {{"Authorization", "Custom x"}}, QByteArray("Custom x")},
    };
    for (const auto& c : cases) {
        const auto recorded =
            send(client, APIClient::Method::get, std::nullopt, c.token, c.headers);
        EXPECT_EQ(recorded.header("authorization"), c.authorization)
            << c.token.value_or("<none>").toStdString();
    }
}

TEST_F(APIClientShapeTest, BodyIsCompactJsonWithContentTypeAndOnlyThen) {
    APIClient client({backend.baseUrl()}, nullptr, clock);
    const auto withBody =
        send(client, APIClient::Method::post, QJsonObject{{"email", "a@b.example"}}, std::nullopt);
    EXPECT_EQ(withBody.method, "POST");
    EXPECT_EQ(withBody.header("content-type"), QByteArray("application/json"));
    // Compares the raw bytes, so added spaces or line breaks in the JSON would fail here.
    EXPECT_EQ(withBody.body, R"({"email":"a@b.example"})");

    // The content type depends on the body and not on the method, so a POST without a body sends
    // none either.
    for (auto method : {APIClient::Method::get, APIClient::Method::post}) {
        const auto withoutBody = send(client, method, std::nullopt, std::nullopt);
        EXPECT_EQ(withoutBody.method, APIClient::rawValue(method).toLatin1());
        EXPECT_EQ(withoutBody.header("content-type"), std::nullopt);
        EXPECT_TRUE(withoutBody.body.isEmpty());
    }
}

TEST_F(APIClientShapeTest, UserAgentNamesTheVersionOnlyOnTheClientsOwnSession) {
    APIClient own({backend.baseUrl()}, nullptr, clock);
    const auto recorded = send(own, APIClient::Method::get, std::nullopt, std::nullopt);
    EXPECT_EQ(recorded.header("user-agent"),
              "Tovani-macOS/" + tovani::kit::AppConstants::shortVersion().toUtf8());

    // Declared before the client that borrows it, so it is destroyed after that client. On a
    // borrowed manager the client must not put its own name and version in the user agent.
    QNetworkAccessManager given;
    APIClient borrowing({backend.baseUrl()}, &given, clock);
    const auto borrowed = send(borrowing, APIClient::Method::get, std::nullopt, std::nullopt);
    EXPECT_FALSE(borrowed.header("user-agent").value_or("").startsWith("Tovani-macOS/"));
}

TEST_F(APIClientShapeTest, PathAndQueryAreComposedInOrder) {
    DevBackend& b = backend;
    struct Case {
        QString basePath;
        QString expectedPath;
    };
    // A base path with or without a trailing slash must join to the same URL: "/v1" and "/v1/"
    // both give "/v1/api/echo", with no doubled and no lost slash.
    for (const Case& c : std::vector<Case>{{"", "/api/echo"},
                                           {"/", "/api/echo"},
                                           {"/v1", "/v1/api/echo"},
                                           {"/v1/", "/v1/api/echo"}}) {
        QUrl base = b.baseUrl();
        base.setPath(c.basePath);
        APIClient client({base}, nullptr, clock);
        b.script(c.expectedPath, Answer::text(200, "ok"));
        b.clearRequests();
        // The names are out of alphabetical order to show that the order given is kept. The value
        // "a b&c=d" must be encoded, or the backend would split it into two items, and an empty
        // value must still be sent.
        const APIClient::QueryItems query{{"zeta", "1"}, {"alpha", "a b&c=d"}, {"empty", ""}};
        const auto response =
            runSync(client.request(APIClient::Method::get, "api/echo", query, std::nullopt,
                                   std::nullopt, {}, kTimeout, false));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        ASSERT_EQ(b.requests().size(), 1);
        EXPECT_EQ(b.requests()[0].path, c.expectedPath);
        EXPECT_EQ(b.requests()[0].query, query);
    }
}

TEST_F(APIClientShapeTest, AnswersKeepStatusBodyAndLowerCasedHeaders) {
    APIClient client({backend.baseUrl()}, nullptr, clock);
    struct Case {
        int status;
        QByteArray body;
    };
    // Qt flags most of these as errors, under codes spread over several ranges;
    // each is still an answer.
    const std::vector<Case> cases{
        {400, "bad"},  {401, ""},         {403, "no"}, {404, "missing"}, {405, ""},
        {407, ""},     {409, "conflict"}, {410, ""},   {418, "teapot"},  {429, "slow down"},
        {500, "oops"}, {501, ""},         {503, ""},   {204, ""},        {299, "odd"},
    };
    // The status, the body and the headers must come through for each code, including an
    // unassigned one such as 299 and a 204 without a body.
    for (const Case& c : cases) {
        backend.script("/api/echo", Answer::text(c.status, c.body,
                                                 {{"Content-Type", "text/plain"},
                                                  {"Retry-After", "120"},
                                                  {"X-Mixed-CASE", "Value Kept"}}));
        const auto response =
            runSync(client.request(APIClient::Method::get, "api/echo", {}, std::nullopt,
                                   std::nullopt, {}, kTimeout, false));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->data, c.body);
        EXPECT_EQ(response->headers.value("content-type"), "text/plain");
        EXPECT_EQ(response->headers.value("retry-after"), "120");
        EXPECT_EQ(response->headers.value("x-mixed-case"), "Value Kept");
        // Checks the complete set of names, so headers the backend adds by itself are covered too.
        // Lookups in the client depend on this, as they use lower-case keys.
        for (const QString& name : response->headers.keys()) {
            EXPECT_EQ(name, name.toLower());
        }
    }
}

// Qt's network manager stores cookies by default and would send this one back on the second
// request, so its absence shows that the client turns this off.
TEST_F(APIClientShapeTest, KeepsAndSendsNoCookies) {
    APIClient client({backend.baseUrl()}, nullptr, clock);
    backend.script("/api/echo", Answer::text(200, "", {{"Set-Cookie", "session=abc; Path=/"}}));
    send(client, APIClient::Method::get, std::nullopt, std::nullopt);
    const auto second = send(client, APIClient::Method::get, std::nullopt, std::nullopt);
    EXPECT_EQ(second.header("cookie"), std::nullopt);
}

TEST_F(APIClientShapeTest, RedirectIsNeverFollowedToAnotherOrigin) {
    DevBackend elsewhere(clock);
    ASSERT_TRUE(elsewhere.listen());
    elsewhere.script("/api/echo", Answer::text(200, "elsewhere"));
    QUrl target = elsewhere.baseUrl();
    target.setPath("/api/echo");
    // Points to a second backend, which is another origin. The 302 itself must be returned as the
    // answer, and the bearer token of this call must not reach the other server, so that server
    // must see no request at all.
    backend.script("/api/echo", Answer::text(302, "moved", {{"Location", target.toEncoded()}}));
    APIClient client({backend.baseUrl()}, nullptr, clock);
    const auto response =
        runSync(client.request(APIClient::Method::get, "api/echo", {}, std::nullopt,
                               QString("secret-token"), {}, kTimeout, false));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 302);
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

// The relative Location stays on the same origin, so the client goes on to it and returns the
// final answer; the 302 is not visible to the caller.
TEST_F(APIClientShapeTest, RedirectWithinTheOriginIsFollowed) {
    backend.script("/api/echo", Answer::text(302, "", {{"Location", "/api/moved"}}));
    backend.script("/api/moved", Answer::text(200, "here"));
    APIClient client({backend.baseUrl()}, nullptr, clock);
    const auto response = runSync(client.request(APIClient::Method::get, "api/echo", {},
                                                 std::nullopt, std::nullopt, {}, kTimeout, false));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->data, "here");
}

// The handshake fails before any HTTP is sent, so the backend records no request and the caller
// sees the same result as for a silent base, not a separate error.
TEST(APIClientTlsTest, AnUntrustedCertificateIsNoAnswer) {
    VirtualClock clock;
    DevBackend secure(clock);
    secure.useTls(tovani::testing::testServerTlsConfiguration());
    ASSERT_TRUE(secure.listen());
    secure.script("/api/test", Answer::text(200, "ok"));
    // Makes sure the backend really speaks TLS; over plain HTTP the test would say nothing about
    // certificates.
    ASSERT_EQ(secure.baseUrl().scheme(), "https");
    APIClient client({secure.baseUrl()}, nullptr, clock);
    const auto response = runSync(call(client, false));
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, APIResponse{});
    EXPECT_TRUE(secure.requests().isEmpty());
}

TEST(APIClientMethodTest, RawValuesRoundTrip) {
    EXPECT_EQ(APIClient::methodFromRawValue(u"GET"), APIClient::Method::get);
    EXPECT_EQ(APIClient::methodFromRawValue(u"POST"), APIClient::Method::post);
    // The match is exact: lower case, a trailing space, an empty string and other methods are all
    // refused.
    for (QStringView other : {u"get", u"PUT", u"", u"POST "}) {
        EXPECT_EQ(APIClient::methodFromRawValue(other), std::nullopt)
            << other.toString().toStdString();
    }
    EXPECT_EQ(APIClient::rawValue(APIClient::Method::get), "GET");
    EXPECT_EQ(APIClient::rawValue(APIClient::Method::post), "POST");
}

TEST(APIClientGeoTest, GeoClientRotatesTheBasesToStartAtTheActiveOne) {
    const QList<QUrl> bases{QUrl("https://a.example"), QUrl("https://b.example"),
                            QUrl("https://c.example")};
    struct Case {
        int active;
        QList<QUrl> expected;
    };
    // The order is rotated, not sorted anew: with active 1, the bases a, b, c become b, c, a. The
    // new client then starts at its own index 0, which is the base that was active, and still
    // reaches the others in the same cyclic order.
    const std::vector<Case> cases{
        {0, bases},
        {1, {bases[1], bases[2], bases[0]}},
        {2, {bases[2], bases[0], bases[1]}},
    };
    for (const auto& c : cases) {
        const auto geo = APIClient::makeGeoClient(bases, c.active);
        EXPECT_EQ(geo->bases(), c.expected) << c.active;
        EXPECT_EQ(geo->active(), 0);
    }
    // An empty list must come back empty; there is no active base to rotate to.
    EXPECT_TRUE(APIClient::makeGeoClient({}, 0)->bases().isEmpty());
}

} // namespace
