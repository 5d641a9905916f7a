#include "fuzz/fuzz_check.h"
#include "kit/api/answers/auth_outcome.h"

using namespace tovani::kit;

// Any sign-in answer: the decoder gives the same outcome every time, a success
// always carries a token, a link and an account id, and a pending capability
// keeps the method label of the call.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QString method = QStringLiteral("email");
    static const QString deviceId = QStringLiteral("device-1");
    constexpr double now = 1.7e9;
    const tovani::fuzz::Answer answer = tovani::fuzz::answer(data, size);

    const AuthOutcome outcome = parseAuthOutcome(answer.status, answer.body, method, deviceId, now);
    FUZZ_CHECK(parseAuthOutcome(answer.status, answer.body, method, deviceId, now) == outcome);

    if (const auto* result = std::get_if<AuthResult>(&outcome)) {
        FUZZ_CHECK(answer.status == 200);
        FUZZ_CHECK(!result->token.isEmpty() && !result->config.isEmpty() &&
                   !result->accountId.isEmpty());
    } else if (const auto* capability = std::get_if<ProvisioningCapability>(&outcome)) {
        FUZZ_CHECK(answer.status == 202);
        FUZZ_CHECK(capability->authMethod == method);
        const std::optional<QByteArray> stored = capability->toJson();
        FUZZ_CHECK(!stored || ProvisioningCapability::fromJson(*stored) == *capability);
    } else if (answer.status == 200 || answer.status == 202) {
        FUZZ_CHECK(std::get<AuthError>(outcome) == AuthError::server(answer.status));
    }
    return 0;
}
