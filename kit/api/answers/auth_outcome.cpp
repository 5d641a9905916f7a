/*
 * Maps the status and body of a sign-in answer to one of three outcomes. A 200 must hold a
 * complete result and a 202 a capability for an account still being created; the remaining
 * statuses become errors without a look at the body.
 */
#include "kit/api/answers/auth_outcome.h"

#include "kit/text/json_reading.h"

namespace tovani::kit {

namespace {

// How long a capability without its own expiry stays valid.
constexpr double kDefaultCapabilityLifetime = 120;

std::optional<ProvisioningCapability> parseCapability(const QByteArray& body,
                                                      const QString& authMethod,
                                                      const QString& deviceId, double now) {
    const auto object = parseJSONObject(body);
    if (!object) {
        return std::nullopt;
    }
    // Both values are required; without either one there is no capability, and the caller reports
    // a server error with status 202.
    auto id = readText(*object, u"provision_id");
    auto secret = readText(*object, u"provision_secret");
    if (!id || !secret) {
        return std::nullopt;
    }
    ProvisioningCapability capability;
    capability.id = std::move(*id);
    capability.secret = std::move(*secret);
    // The backend's device identifier wins over the one that was sent, which only fills the gap.
    capability.deviceId = readText(*object, u"device_id").value_or(deviceId);
    // An expiry in the answer is absolute, in seconds since 1970. Without one, a `now` of 1000
    // gives 1120.
    capability.expiresAt =
        readDouble(*object, u"expires_at").value_or(now + kDefaultCapabilityLifetime);
    capability.authMethod = authMethod;
    return capability;
}

} // namespace

AuthOutcome parseAuthOutcome(int status, const QByteArray& body, const QString& authMethod,
                             const QString& deviceId, double now) {
    switch (status) {
    case -1:
        return AuthError::of(AuthError::Kind::network);
    case 200:
        if (auto result = parseAuthResult(parseJSONObject(body))) {
            return *result;
        }
        // A server error carrying 200 means the answer arrived but lacked a usable result.
        return AuthError::server(200);
    case 202:
        if (auto capability = parseCapability(body, authMethod, deviceId, now)) {
            return *capability;
        }
        return AuthError::server(202);
    case 400:
    case 401:
        return AuthError::of(AuthError::Kind::invalidCode);
    case 409:
        return AuthError::of(AuthError::Kind::accountLinkConflict);
    case 429:
        return AuthError::of(AuthError::Kind::tooManyAttempts);
    case 503:
        return AuthError::of(AuthError::Kind::unavailable);
    default:
        return AuthError::server(status);
    }
}

} // namespace tovani::kit
