#pragma once

#include <QtGlobal>

namespace tovani::testing {

// Set by scripts/with-keyring.sh, whose throw-away keyring is the only one
// tests may write to; elsewhere the secret-service tests skip so that they
// never touch the developer's own keyring.
inline bool secretServiceTestsEnabled() {
    return qEnvironmentVariableIsSet("TOVANI_TEST_SECRET_SERVICE");
}

inline constexpr auto kSecretServiceSkipMessage =
    "secret-service tests run only inside scripts/with-keyring.sh "
    "(TOVANI_TEST_SECRET_SERVICE is unset), so they never touch your own keyring";

} // namespace tovani::testing
