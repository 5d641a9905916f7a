/*
 * Turns arbitrary bytes into a status and a body, runs them through the JSON reader and the
 * snapshot parser, and checks rules that hold whatever the input. The snapshot is parsed twice
 * from the same arguments, so a result that depends on anything else shows up as a mismatch. A
 * status other than 200 ends the run early, once nothing is found taken from the body.
 */
#include "fuzz/fuzz_check.h"
#include "kit/text/json_reading.h"
#include "kit/api/answers/sub_snapshot.h"

#include <QRegularExpression>

using tovani::kit::SubSnapshot;

// Any route answer: the same snapshot every time, links and policy only from a 200
// answer, no empty or repeated candidate, and every policy value within its bounds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QRegularExpression contextId(QStringLiteral("^[A-Za-z0-9_-]{20,64}$"));
    static const QRegularExpression code(QStringLiteral("^[A-Z]{2}$"));
    constexpr double hint = 30;
    const tovani::fuzz::Answer answer = tovani::fuzz::answer(data, size);
    const std::optional<QJsonObject> object = tovani::kit::parseJSONObject(answer.body);

    const SubSnapshot snapshot = tovani::kit::parseSubSnapshot(answer.status, object, hint);
    FUZZ_CHECK(tovani::kit::parseSubSnapshot(answer.status, object, hint) == snapshot);
    FUZZ_CHECK(snapshot.status == answer.status && snapshot.retryAfter == hint);
    if (answer.status != 200) {
        FUZZ_CHECK(!snapshot.config && snapshot.configs.isEmpty() && !snapshot.routePolicy &&
                   !snapshot.location);
        return 0;
    }
    FUZZ_CHECK(!snapshot.config || (!snapshot.config->isEmpty() && !snapshot.configs.isEmpty()));
    FUZZ_CHECK(!snapshot.configs.contains(QString()));
    // `removeDuplicates` edits the list in place and returns how many entries it dropped, so it
    // runs on a copy and must return 0.
    QStringList distinct = snapshot.configs;
    FUZZ_CHECK(distinct.removeDuplicates() == 0);

    if (const auto& policy = snapshot.routePolicy) {
        FUZZ_CHECK(!policy->diagnosticContextId ||
                   contextId.match(*policy->diagnosticContextId).hasMatch());
        // The deadline may be absent, but a present 0 fails; the retry count and gap below always
        // hold a value, and 0 passes.
        FUZZ_CHECK(!policy->probeDeadline ||
                   (*policy->probeDeadline >= 1 && *policy->probeDeadline <= 15));
        FUZZ_CHECK(policy->probeRetries >= 0 && policy->probeRetries <= 3);
        FUZZ_CHECK(policy->probeRetryGap >= 0 && policy->probeRetryGap <= 3);
    }
    if (const auto& location = snapshot.location) {
        FUZZ_CHECK(code.match(location->requested).hasMatch());
        FUZZ_CHECK(!location->served || code.match(*location->served).hasMatch());
    }
    return 0;
}
