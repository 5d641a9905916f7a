/*
 * Sends the account sign-in requests and turns the backend's HTTP answers into typed results. An
 * email sign-in takes two calls: startEmailSignIn asks for a code, and verifyEmailCode trades that
 * code for an outcome. The email, Google and Apple methods differ in path and body but share
 * signIn, which hands the answer to parseAuthOutcome. When an outcome is a ProvisioningCapability,
 * it can be passed to pollProvisioning, again and again, until a different result comes back.
 */
#include "kit/api/api_client.h"

#include "kit/api/api_helpers.h"

namespace tovani::kit {

namespace {

constexpr auto kEmailStartTimeout = std::chrono::seconds(45);
constexpr auto kSignInTimeout = std::chrono::seconds(20);

} // namespace

// An empty result means success, and 200 alone gives it: a 204 would reach the default case and
// come back as AuthError::server(204).
QCoro::Task<std::optional<AuthError>> APIClient::startEmailSignIn(QString email) {
    HeaderFields headers;
    // Without a key the start still goes out; a fixed key would merge unrelated requests.
    if (const auto key = makeIdempotencyKey()) {
        headers.insert(QStringLiteral("Idempotency-Key"), *key);
    }
    const QJsonObject body{{"email", email}};
    // The closing `false` sits where fetchSubSnapshot passes its `failover` argument; the three
    // requests in these sign-in calls leave it off.
    const APIResponse response =
        co_await request(Method::post, QStringLiteral("api/auth/email/start"), {}, body,
                         std::nullopt, headers, kEmailStartTimeout, false);
    switch (response.status) {
    case 200:
        co_return std::nullopt;
    // Without an answer nothing says a code went out.
    case -1:
        co_return AuthError::of(AuthError::Kind::network);
    case 400:
        co_return AuthError::of(AuthError::Kind::invalidEmail);
    case 429:
        co_return AuthError::of(AuthError::Kind::rateLimited);
    case 503:
        co_return AuthError::of(AuthError::Kind::unavailable);
    default:
        co_return AuthError::server(response.status);
    }
}

// Takes its arguments by value so that the coroutine frame owns them: `authMethod` and `deviceId`
// are read again after the request has suspended. `authMethod` is not added to the body; it goes
// only to parseAuthOutcome.
QCoro::Task<APIClient::AuthOutcome> APIClient::signIn(QString path, QJsonObject body,
                                                      QString authMethod, QString deviceId) {
    const APIResponse response =
        co_await request(Method::post, path, {}, body, std::nullopt, {}, kSignInTimeout, false);
    // The clock is read after the answer has arrived, so a wait of up to 20 seconds does not make
    // the time stale.
    co_return parseAuthOutcome(response.status, response.data, authMethod, deviceId,
                               clock_.secondsSince1970());
}

QCoro::Task<APIClient::AuthOutcome> APIClient::verifyEmailCode(QString email, QString code,
                                                               QString deviceId, QString deviceName,
                                                               bool emailMarketing) {
    const QJsonObject body{
        {"email", email},
        {"code", code},
        {"device_id", deviceId},
        {"device_name", deviceName},
        {"locale", requestLocale()},
        {"email_marketing", emailMarketing},
    };
    co_return co_await signIn(QStringLiteral("api/auth/email/verify"), body,
                              QStringLiteral("email"), deviceId);
}

QCoro::Task<APIClient::AuthOutcome> APIClient::signInWithGoogle(QString idToken, QString deviceId,
                                                                QString deviceName,
                                                                bool emailMarketing) {
    const QJsonObject body{
        {"id_token", idToken},
        {"device_id", deviceId},
        {"device_name", deviceName},
        {"locale", requestLocale()},
        {"email_marketing", emailMarketing},
    };
    co_return co_await signIn(QStringLiteral("api/auth/google"), body, QStringLiteral("google"),
                              deviceId);
}

QCoro::Task<APIClient::AuthOutcome> APIClient::signInWithApple(QString idToken,
                                                               QString authorizationCode,
                                                               QString deviceId, QString deviceName,
                                                               bool emailMarketing) {
    const QJsonObject body{
        {"id_token", idToken},       {"authorization_code", authorizationCode},
        {"device_id", deviceId},     {"device_name", deviceName},
        {"locale", requestLocale()}, {"email_marketing", emailMarketing},
    };
    co_return co_await signIn(QStringLiteral("api/auth/apple"), body, QStringLiteral("apple"),
                              deviceId);
}

// Makes a single poll; repeating it and spacing the repeats is up to the caller. 202 and 404 are
// settled here, before the shared parser sees them; other statuses, including -1 for no answer, go
// on to parseAuthOutcome.
QCoro::Task<APIClient::AuthOutcome> APIClient::pollProvisioning(ProvisioningCapability capability) {
    const QJsonObject body{
        {"provision_id", capability.id},
        {"provision_secret", capability.secret},
        {"device_id", capability.deviceId},
    };
    const APIResponse response =
        co_await request(Method::post, QStringLiteral("api/auth/provision/poll"), {}, body,
                         std::nullopt, {}, kSignInTimeout, false);
    // Still pending: the same id and secret go back, so the caller can poll with them again.
    if (response.status == 202) {
        co_return capability;
    }
    if (response.status == 404) {
        co_return AuthError::of(AuthError::Kind::unavailable);
    }
    co_return parseAuthOutcome(response.status, response.data, capability.authMethod,
                               capability.deviceId, clock_.secondsSince1970());
}

} // namespace tovani::kit
