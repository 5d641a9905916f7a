/*
 * Runs the app's API client against the development backend and checks what a caller sees from
 * sign-in to account deletion. LocalService supplies the answers behind DevBackend, APIClient
 * sends its requests to that backend's base URL, and run() drives each coroutine to its end.
 * Sign-in comes first in nearly every test, because the token in its AuthResult is what the later
 * calls are made with. A new account passes through provisioning, which has to be polled until it
 * is ready.
 */
#include <gtest/gtest.h>

#include <memory>

#include "dev/dev_backend.h"
#include "dev/local_service.h"
#include "kit/api/api_client.h"
#include "kit/route/xray_config_builder.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::dev::DevBackend;
using tovani::dev::LocalService;
using tovani::kit::APIClient;
using tovani::kit::AuthError;
using tovani::kit::AuthOutcome;
using tovani::kit::AuthResult;
using tovani::kit::ProvisioningCapability;
using tovani::kit::SubSnapshot;
using tovani::testing::runSync;

namespace {

// The app's client against the development backend's own implementation.
class LocalBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // listening backend.
        ASSERT_TRUE(backend.listen());
        LocalService::Options options;
        // A fixed code lets the tests sign in without reading it from the console output.
        options.fixedEmailCode = "424242";
        // The first two polls answer "pending" and the third gives the result. The limit of two
        // devices below lets a third sign-in go over it.
        options.pendingPolls = 2;
        options.deviceLimit = 2;
        options.console = [this](const QString& line) {
            console.append(line);
        };
        service = std::make_unique<LocalService>(backend, clock, options);
        client = std::make_unique<APIClient>(QList<QUrl>{backend.baseUrl()}, nullptr, clock);
    }

    template <typename T> T run(QCoro::Task<T> task) {
        // An absent result means the task did not finish. ASSERT cannot be used in a function that
        // returns a value, so the failure is recorded and a default T is returned, which means T
        // must be default-constructible.
        auto result = runSync(std::move(task));
        EXPECT_TRUE(result.has_value());
        return result ? std::move(*result) : T{};
    }
    void run(QCoro::Task<void> task) { EXPECT_TRUE(runSync(std::move(task))); }

    // Signs `deviceId` in with the e-mail code, through provisioning for a new account.
    AuthResult signIn(const QString& email, const QString& deviceId) {
        EXPECT_EQ(run(client->startEmailSignIn(email)), std::nullopt);
        AuthOutcome outcome = run(client->verifyEmailCode(email, "424242", deviceId, "Mac", false));
        // A pending poll returns a capability again, which is what the next poll needs. With two
        // pending polls the loop runs three times, within the bound of 5; it does not run at all
        // when verification already gave an AuthResult.
        for (int polls = 0; std::holds_alternative<ProvisioningCapability>(outcome); ++polls) {
            EXPECT_LT(polls, 5);
            outcome = run(client->pollProvisioning(std::get<ProvisioningCapability>(outcome)));
        }
        EXPECT_TRUE(std::holds_alternative<AuthResult>(outcome));
        return std::holds_alternative<AuthResult>(outcome) ? std::get<AuthResult>(outcome)
                                                           : AuthResult{};
    }

    // Asks with no host or transport to avoid. An empty country means that no particular exit is
    // requested.
    SubSnapshot route(const QString& token, const QString& country = {}) {
        return run(
            client->fetchSubSnapshot(token, "wifi", 1, std::nullopt, std::nullopt, country, false));
    }

    // The clock comes first because the backend is built with it. Destruction runs the other way,
    // so the client and the service go before the backend and the clock they were given.
    tovani::platform::VirtualClock clock;
    DevBackend backend{clock};
    std::unique_ptr<LocalService> service;
    std::unique_ptr<APIClient> client;
    QStringList console;
};

TEST_F(LocalBackendTest, EmailSignInWaitsForProvisioningThenServesRoutesAndDevices) {
    // The address is typed in mixed case here and in lower case from now on. Both must mean the
    // same sign-in, and the result carries the lower-case form.
    EXPECT_EQ(run(client->startEmailSignIn("New.User@Example.com")), std::nullopt);
    EXPECT_TRUE(console.join('\n').contains("424242"));

    // A wrong code is refused without using up the sign-in: the right code is still accepted in
    // the next call.
    EXPECT_EQ(run(client->verifyEmailCode("new.user@example.com", "111111", "dev-a", "Mac", true)),
              AuthOutcome(AuthError::of(AuthError::Kind::invalidCode)));
    AuthOutcome outcome =
        run(client->verifyEmailCode("new.user@example.com", "424242", "dev-a", "Mac", true));
    ASSERT_TRUE(std::holds_alternative<ProvisioningCapability>(outcome));
    const auto capability = std::get<ProvisioningCapability>(outcome);
    EXPECT_EQ(capability.authMethod, "email");
    EXPECT_EQ(capability.deviceId, "dev-a");

    // Pending twice, then ready.
    EXPECT_EQ(run(client->pollProvisioning(capability)), AuthOutcome(capability));
    EXPECT_EQ(run(client->pollProvisioning(capability)), AuthOutcome(capability));
    outcome = run(client->pollProvisioning(capability));
    ASSERT_TRUE(std::holds_alternative<AuthResult>(outcome));
    const AuthResult result = std::get<AuthResult>(outcome);
    EXPECT_EQ(result.email, "new.user@example.com");
    // The opt-in was the last argument of verifyEmailCode and has to survive provisioning.
    EXPECT_TRUE(result.emailOptin);
    EXPECT_FALSE(result.deviceLimited);
    EXPECT_EQ(result.deviceLimit, 2);
    EXPECT_TRUE(result.config.startsWith("vless://"));
    // A finished provisioning is gone.
    EXPECT_EQ(run(client->pollProvisioning(capability)),
              AuthOutcome(AuthError::of(AuthError::Kind::unavailable)));

    const SubSnapshot snapshot = route(result.token);
    EXPECT_EQ(snapshot.status, 200);
    ASSERT_GE(snapshot.configs.size(), 2);
    // `config` repeats the first entry of `configs`, so a caller that reads only one link gets the
    // first candidate.
    EXPECT_EQ(snapshot.config, snapshot.configs.front());
    for (const QString& link : snapshot.configs) {
        // Each link the backend hands out must be one that the app's own config builder accepts.
        EXPECT_NO_THROW(tovani::kit::XrayConfigBuilder::build(link, {}, {})) << link.toStdString();
    }
    // RouteRequestAvoidsAHostAndATransport filters out xhttp links, which proves something only if
    // the backend offers one.
    EXPECT_TRUE(std::any_of(snapshot.configs.begin(), snapshot.configs.end(),
                            [](const QString& link) { return link.contains("type=xhttp"); }));
    ASSERT_TRUE(snapshot.routePolicy);
    ASSERT_TRUE(snapshot.routePolicy->diagnosticContextId);
    EXPECT_TRUE(snapshot.routePolicy->probeDeadline);
    EXPECT_EQ(snapshot.limit, 2);

    // The report carries the id from this snapshot's policy, which lets the service tie the
    // outcome to the answer that offered the route. The call returns nothing, so the check reads
    // the service directly.
    run(client->reportRouteOutcome(result.token, *snapshot.routePolicy->diagnosticContextId, 1,
                                   true));
    ASSERT_EQ(service->routeOutcomes().size(), 1);
    EXPECT_EQ(service->routeOutcomes()[0].diagnosticContextId,
              *snapshot.routePolicy->diagnosticContextId);
    EXPECT_EQ(service->routeOutcomes()[0].candidateOrdinal, 1);
    EXPECT_TRUE(service->routeOutcomes()[0].success);

    const auto devices = run(client->fetchDevices(result.token));
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->limit, 2);
    ASSERT_EQ(devices->devices.size(), 1);
    EXPECT_EQ(devices->devices[0].id, "dev-a");
    EXPECT_TRUE(devices->devices[0].current);
    // Creation times are in whole seconds, so the expected value drops the milliseconds:
    // 10:00:00.250 becomes 10:00:00.000. The comparison can be exact because this test never
    // advances the virtual clock.
    EXPECT_EQ(devices->devices[0].createdAt, clock.date().addMSecs(-clock.date().time().msec()));
}

TEST_F(LocalBackendTest, RouteRequestAvoidsAHostAndATransport) {
    const AuthResult result = signIn("avoid@example.com", "dev-a");
    const SubSnapshot all = route(result.token);
    // Three links or more leave room for one that neither the host nor the transport filter takes
    // away.
    ASSERT_GE(all.configs.size(), 3);
    const QString avoided = all.configs.front().section('@', 1).section(':', 0, 0);
    const SubSnapshot filtered =
        run(client->fetchSubSnapshot(result.token, "wifi", 1, avoided, QString("xhttp"), "", true));
    EXPECT_EQ(filtered.status, 200);
    EXPECT_FALSE(filtered.configs.isEmpty());
    for (const QString& link : filtered.configs) {
        // The "@" and ":" make this match the whole host, so a longer name that merely contains it
        // does not count.
        EXPECT_FALSE(link.contains('@' + avoided + ':')) << link.toStdString();
        EXPECT_FALSE(link.contains("type=xhttp")) << link.toStdString();
    }
}

TEST_F(LocalBackendTest, RequestedExitCountryIsServedOrFallsBack) {
    const AuthResult result = signIn("exit@example.com", "dev-a");
    using R = tovani::kit::ExitLocationReason;
    struct Case {
        QString country;
        QString served;
        bool fallback;
        R reason;
    };
    // The code is accepted in lower case and reported in upper case. An exit that cannot be served
    // still gives a route, through DE, with `fallback` set and a reason: JP is busy, while SG and
    // BR are unavailable.
    for (const Case& c : std::vector<Case>{{"nl", "NL", false, R::none},
                                           {"JP", "DE", true, R::busy},
                                           {"SG", "DE", true, R::unavailable},
                                           {"BR", "DE", true, R::unavailable}}) {
        const SubSnapshot snapshot = route(result.token, c.country);
        ASSERT_TRUE(snapshot.location) << c.country.toStdString();
        EXPECT_EQ(snapshot.location->requested, c.country.toUpper());
        EXPECT_EQ(snapshot.location->served, c.served);
        EXPECT_EQ(snapshot.location->fallback, c.fallback);
        EXPECT_EQ(snapshot.location->reason, c.reason);
    }
    // Without a requested country there is nothing to report, so the location is absent.
    EXPECT_FALSE(route(result.token).location);

    const auto locations = run(client->fetchExitLocations(result.token, "NL", "en"));
    EXPECT_EQ(locations.status, 200);
    ASSERT_TRUE(locations.locations);
    EXPECT_TRUE(locations.locations->isActive());
    // The next line dereferences the entry, so it has to be there. JP is listed and yet not
    // selectable, which agrees with the busy answer above.
    ASSERT_TRUE(locations.locations->country("JP"));
    EXPECT_FALSE(locations.locations->country("JP")->isSelectable());
}

TEST_F(LocalBackendTest, DeviceBeyondTheLimitIsBlockedUntilAnotherIsRemoved) {
    const AuthResult first = signIn("limit@example.com", "dev-a");
    const AuthResult second = signIn("limit@example.com", "dev-b");
    // The third sign-in on a limit of two still succeeds and gives a token; it is only marked as
    // limited. The refusal comes with the route request, as status 409 with the limit.
    const AuthResult third = signIn("limit@example.com", "dev-c");
    EXPECT_FALSE(second.deviceLimited);
    EXPECT_TRUE(third.deviceLimited);
    EXPECT_EQ(route(first.token).status, 200);
    const SubSnapshot blocked = route(third.token);
    EXPECT_EQ(blocked.status, 409);
    EXPECT_EQ(blocked.limit, 2);

    EXPECT_FALSE(run(client->removeDevice(first.token, "dev-unknown")));
    EXPECT_TRUE(run(client->removeDevice(first.token, "dev-b")));
    // The same token works as soon as a place is free; no new sign-in is needed.
    EXPECT_EQ(route(third.token).status, 200);
    // The removed device's session ends with it.
    EXPECT_EQ(route(second.token).status, 401);
    const auto devices = run(client->fetchDevices(third.token));
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->devices.size(), 2);
    // dev-c now stands second, after dev-a. "Current" depends on whose token asks, here the third
    // device's.
    EXPECT_EQ(devices->devices[1].id, "dev-c");
    EXPECT_TRUE(devices->devices[1].current);
}

TEST_F(LocalBackendTest, SignOutAndDeletionEndSessions) {
    const AuthResult first = signIn("bye@example.com", "dev-a");
    const AuthResult second = signIn("bye@example.com", "dev-b");
    // Logging out ends this one session only; the account's other device goes on being served.
    run(client->logout(first.token));
    EXPECT_EQ(route(first.token).status, 401);
    EXPECT_EQ(route(second.token).status, 200);

    // A session that has ended cannot delete the account, while the live one can.
    EXPECT_FALSE(run(client->deleteAccount(first.token)));
    EXPECT_TRUE(run(client->deleteAccount(second.token)));
    EXPECT_EQ(route(second.token).status, 401);
    EXPECT_EQ(run(client->fetchDevices(second.token)), std::nullopt);
    // The address can sign up again, as a new account.
    const AuthResult again = signIn("bye@example.com", "dev-b");
    // A different account id shows that deletion removed the account itself and did not just sign
    // it out.
    EXPECT_NE(again.accountId, second.accountId);
}

TEST_F(LocalBackendTest, GoogleSignInAcceptsTheTestToken) {
    AuthOutcome outcome = run(client->signInWithGoogle("not-the-token", "dev-g", "Mac", false));
    EXPECT_EQ(outcome, AuthOutcome(AuthError::of(AuthError::Kind::invalidCode)));
    outcome =
        run(client->signInWithGoogle(LocalService::Options().testIdToken, "dev-g", "Mac", false));
    ASSERT_TRUE(std::holds_alternative<ProvisioningCapability>(outcome));
    EXPECT_EQ(std::get<ProvisioningCapability>(outcome).authMethod, "google");

    // The token is also accepted with a colon and an address after it. The method in the
    // capability follows the call used: the same base token gives "google" above and "apple" here.
    const QString other = LocalService::Options().testIdToken + ":someone@example.org";
    outcome = run(client->signInWithApple(other, "code", "dev-h", "Mac", false));
    ASSERT_TRUE(std::holds_alternative<ProvisioningCapability>(outcome));
    EXPECT_EQ(std::get<ProvisioningCapability>(outcome).authMethod, "apple");
}

TEST_F(LocalBackendTest, GeolocationAnswersWithoutAccount) {
    // Takes no token, and no sign-in has happened in this test.
    const auto geo = run(client->fetchGeo());
    ASSERT_TRUE(geo);
    EXPECT_EQ(geo->countryCode, "DE");
    EXPECT_FALSE(geo->ip.isEmpty());
}

} // namespace
