#pragma once

#include <QByteArray>
#include <QString>

#include <variant>

#include "kit/api/answers/auth_error.h"
#include "kit/api/answers/auth_result.h"
#include "kit/api/answers/provisioning_capability.h"

namespace tovani::kit {

// How a sign-in ended: signed in, account still being created, or failed.
using AuthOutcome = std::variant<AuthResult, ProvisioningCapability, AuthError>;

// The outcome of a sign-in answer. `authMethod` labels a pending capability;
// `deviceId` is the device identifier that was sent; `now` is seconds since
// 1970, from which a capability without its own expiry gets 120 seconds.
AuthOutcome parseAuthOutcome(int status, const QByteArray& body, const QString& authMethod,
                             const QString& deviceId, double now);

} // namespace tovani::kit
