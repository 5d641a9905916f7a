/*
 * Turns a sign-in object into a result, all or nothing for the three required texts and with
 * defaults for the rest.
 */
#include "kit/api/answers/auth_result.h"

#include "kit/text/json_reading.h"

namespace tovani::kit {

namespace {

// Folds a missing and an empty text into one case, so the caller needs a single check per required
// field.
std::optional<QString> readNonEmptyText(const QJsonObject& object, QStringView key) {
    auto text = readText(object, key);
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    return text;
}

} // namespace

std::optional<AuthResult> parseAuthResult(const std::optional<QJsonObject>& object) {
    if (!object) {
        return std::nullopt;
    }
    auto token = readNonEmptyText(*object, u"token");
    auto config = readNonEmptyText(*object, u"config");
    auto accountId = readNonEmptyText(*object, u"account_id");
    if (!token || !config || !accountId) {
        return std::nullopt;
    }
    AuthResult result;
    result.token = std::move(*token);
    result.config = std::move(*config);
    result.accountId = std::move(*accountId);
    // From here on, absence is no failure: the email stays unset, both flags become false and the
    // limit 1. An email that is present but empty is kept as an empty text.
    result.email = readText(*object, u"email");
    result.emailOptin = readBool(*object, u"email_optin").value_or(false);
    result.deviceLimited = readBool(*object, u"device_limited").value_or(false);
    result.deviceLimit = readInteger(*object, u"device_limit").value_or(1);
    return result;
}

} // namespace tovani::kit
