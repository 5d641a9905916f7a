/*
 * Runs the client's sign-in calls against a scripted backend and checks both directions: what a
 * call sends, and what it makes of the answer. A test scripts an answer for a path, lets run()
 * finish the coroutine, then compares the outcome or reads back the recorded requests. Backend,
 * client and clock come from the fixture and are shared by the rows of a table, so a row has to
 * script its own answer before its call.
 */
#include "kit/tests/endpoint_fixture.h"

#include "kit/api/api_helpers.h"

#include <QTcpServer>

using namespace std::chrono_literals;
using tovani::dev::Answer;
using tovani::kit::AuthError;
using tovani::kit::AuthOutcome;
using tovani::kit::AuthResult;
using tovani::kit::ProvisioningCapability;

namespace {

// Adds nothing to the fixture; the separate name gives these tests a suite of their own.
class AuthEndpointsTest : public tovani::testing::EndpointTest {};

// The call returns only an error, so std::nullopt means success. Statuses without a kind of their
// own keep their number in a server error. That includes 401, which the verify call reads as
// invalidCode instead.
TEST_F(AuthEndpointsTest, EmailStartMapsStatusesAndSilenceToAFailure) {
    using K = AuthError::Kind;
    struct Case {
        Answer answer;
        std::optional<AuthError> expected;
    };
    const std::vector<Case> cases{
        {Answer::json(200, {}), std::nullopt},
        {Answer::closeConnection(), AuthError::of(K::network)},
        {Answer::empty(400), AuthError::of(K::invalidEmail)},
        {Answer::empty(429), AuthError::of(K::rateLimited)},
        {Answer::empty(503), AuthError::of(K::unavailable)},
        {Answer::empty(401), AuthError::server(401)},
        {Answer::empty(500), AuthError::server(500)},
    };
    for (const auto& c : cases) {
        backend.script("/api/auth/email/start", c.answer);
        EXPECT_EQ(run(client->startEmailSignIn("u@x.example")), c.expected) << c.answer.status;
    }
}

TEST_F(AuthEndpointsTest, EmailStartToABaseThatDoesNotAnswerIsANetworkFailure) {
    // A loopback port that was free a moment ago: the connection is refused.
    QTcpServer taken;
    // Listening without a port number lets the system pick a free one. The port has to be read
    // before close(), because serverPort() gives 0 once the server has stopped listening.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(taken.serverPort()));
    taken.close();
    // This client knows only the closed port, so it cannot reach the fixture's backend and succeed
    // there.
    tovani::kit::APIClient offline(QList<QUrl>{closed}, nullptr, clock);
    EXPECT_EQ(run(offline.startEmailSignIn("u@x.example")),
              AuthError::of(AuthError::Kind::network));
}

TEST_F(AuthEndpointsTest, EmailStartSendsTheAddressAndAFreshIdempotencyKey) {
    backend.script("/api/auth/email/start", Answer::json(200, {}));
    run(client->startEmailSignIn("u@x.example"));
    run(client->startEmailSignIn("u@x.example"));
    const auto requests = backend.requests("/api/auth/email/start");
    // Stops the test here if a request is missing, because the last check indexes both entries.
    ASSERT_EQ(requests.size(), 2);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(bodyOf(request), (QJsonObject{{"email", "u@x.example"}}));
        EXPECT_EQ(request.header("Authorization"), std::nullopt);
        // A missing header becomes an empty text of length 0, so it fails the check instead of
        // reading an empty optional.
        EXPECT_EQ(request.header("Idempotency-Key").value_or("").size(), 24);
    }
    // Both calls are identical, yet their keys must differ: the key belongs to one call and is not
    // derived from the address.
    EXPECT_NE(requests[0].header("Idempotency-Key"), requests[1].header("Idempotency-Key"));
}

TEST_F(AuthEndpointsTest, SignInsSendTheirFieldsAndNoExtraHeaders) {
    // The locale depends on the languages of the machine, so the expected bodies ask the same
    // helper instead of naming one.
    const QString locale = tovani::kit::requestLocale();
    struct Case {
        QString path;
        // The calls take different arguments, so each row wraps its own in a function without
        // parameters. Nothing is sent until the loop has scripted the path and calls it.
        std::function<QCoro::Task<AuthOutcome>()> call;
        QJsonObject body;
    };
    const std::vector<Case> cases{
        {"/api/auth/email/verify",
         [&] {
             return client->verifyEmailCode("u@x.example", "123456", "dev-1", "Mac · dev-", true);
         },
         {{"email", "u@x.example"},
          {"code", "123456"},
          {"device_id", "dev-1"},
          {"device_name", "Mac · dev-"},
          {"locale", locale},
          {"email_marketing", true}}},
        {"/api/auth/google",
         [&] { return client->signInWithGoogle("id-token", "dev-1", "Mac", false); },
         {{"id_token", "id-token"},
          {"device_id", "dev-1"},
          {"device_name", "Mac"},
          {"locale", locale},
          {"email_marketing", false}}},
        {"/api/auth/apple",
         [&] { return client->signInWithApple("id-token", "auth-code", "dev-1", "Mac", false); },
         {{"id_token", "id-token"},
          {"authorization_code", "auth-code"},
          {"device_id", "dev-1"},
          {"device_name", "Mac"},
          {"locale", locale},
          {"email_marketing", false}}},
        {"/api/auth/provision/poll",
         [&] {
             // Only the id, the secret and the device id go into the body. The expiry time and the
             // sign-in method stay with the client.
             return client->pollProvisioning(
                 ProvisioningCapability{"p-1", "s-1", "dev-1", 1.0, "google"});
         },
         {{"provision_id", "p-1"}, {"provision_secret", "s-1"}, {"device_id", "dev-1"}}},
    };
    for (const auto& c : cases) {
        // Drops the requests of earlier rows, so that the one read back below belongs to this row.
        backend.clearRequests();
        // This test is about the request, so one answer serves all rows; each of the calls reads a
        // 401 as invalidCode.
        backend.script(c.path, Answer::json(401, {}));
        EXPECT_EQ(run(c.call()), AuthOutcome(AuthError::of(AuthError::Kind::invalidCode)));
        const auto request = onlyRequest("POST", c.path);
        EXPECT_EQ(bodyOf(request), c.body) << c.path.toStdString();
        EXPECT_EQ(request.header("Authorization"), std::nullopt);
        // Unlike the email start, these calls carry no idempotency key.
        EXPECT_EQ(request.header("Idempotency-Key"), std::nullopt);
    }
}

TEST_F(AuthEndpointsTest, VerifyOutcomes) {
    using K = AuthError::Kind;
    // The expected expiry is compared exactly, so the fixture's clock must stand still while the
    // rows run.
    const double now = clock.secondsSince1970();
    struct Case {
        Answer answer;
        AuthOutcome expected;
    };
    // A 200 counts as a sign-in only if its fields are usable; the empty token turns it into
    // server(200). The 202 answer names neither a device nor an expiry, so the capability takes
    // the device id given to the call and now + 120 seconds.
    const std::vector<Case> cases{
        {Answer::json(200, {{"token", "t"}, {"config", "vless://c"}, {"account_id", "a"}}),
         AuthResult{"t", "vless://c", "a", {}, false, false, 1}},
        {Answer::json(200, {{"token", ""}, {"config", "vless://c"}, {"account_id", "a"}}),
         AuthError::server(200)},
        {Answer::json(202, {{"provision_id", "p"}, {"provision_secret", "s"}}),
         ProvisioningCapability{"p", "s", "dev-1", now + 120, "email"}},
        {Answer::empty(401), AuthError::of(K::invalidCode)},
        {Answer::empty(429), AuthError::of(K::tooManyAttempts)},
        {Answer::empty(500), AuthError::server(500)},
        {Answer::closeConnection(), AuthError::of(K::network)},
    };
    for (const auto& c : cases) {
        backend.script("/api/auth/email/verify", c.answer);
        EXPECT_EQ(run(client->verifyEmailCode("u@x.example", "1", "dev-1", "Mac", false)),
                  c.expected)
            << c.answer.status;
    }
}

// A 202 means the account is still pending, and the caller gets back the capability it sent, even
// though the answer names another id and secret. A 404 is unavailable here, while parseAuthOutcome
// turns it into server(404), so polling treats that status on its own.
TEST_F(AuthEndpointsTest, PollKeepsThePendingCapabilityAndReadsTheRest) {
    // The expiry and the method must also come back unchanged, so a pending answer does not push
    // the deadline out.
    const ProvisioningCapability sent{"p", "s", "dev-1", 1800000500, "google"};
    struct Case {
        Answer answer;
        AuthOutcome expected;
    };
    const std::vector<Case> cases{
        {Answer::json(202, {{"provision_id", "other"}, {"provision_secret", "x"}}), sent},
        {Answer::empty(404), AuthError::of(AuthError::Kind::unavailable)},
        {Answer::json(200, {{"token", "t"},
                            {"config", "c"},
                            {"account_id", "a"},
                            {"email", "u@x.example"},
                            {"device_limit", 2}}),
         AuthResult{"t", "c", "a", "u@x.example", false, false, 2}},
        {Answer::closeConnection(), AuthError::of(AuthError::Kind::network)},
        {Answer::empty(409), AuthError::of(AuthError::Kind::accountLinkConflict)},
    };
    for (const auto& c : cases) {
        backend.script("/api/auth/provision/poll", c.answer);
        EXPECT_EQ(run(client->pollProvisioning(sent)), c.expected) << c.answer.status;
    }
}

} // namespace
