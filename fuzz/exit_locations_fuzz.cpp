/*
 * Turns raw fuzz input into a JSON value, decodes it twice, and aborts the run at the first broken
 * property of the resulting list.
 */
#include "fuzz/fuzz_check.h"
#include "kit/api/answers/exit_locations.h"
#include "kit/text/json_reading.h"

#include <QRegularExpression>
#include <QSet>

#include <cmath>

using tovani::kit::ExitLocations;
using tovani::kit::parseExitLocations;

// Any exit-locations answer: the same list every time, whole-second
// time-to-live within its bounds, and at most one country per valid two-letter
// code.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QRegularExpression code(QStringLiteral("^[A-Z]{2}$"));
    const std::optional<QJsonObject> object =
        tovani::kit::parseJSONObject(tovani::fuzz::bytes(data, size));
    // Input that is not a JSON object becomes a null value, so the decoder must give a list with a
    // valid time-to-live for that too.
    const QJsonValue value = object ? QJsonValue(*object) : QJsonValue();

    const ExitLocations locations = parseExitLocations(value);
    FUZZ_CHECK(parseExitLocations(value) == locations);
    FUZZ_CHECK(locations.ttl >= 10 && locations.ttl <= 3600);
    // A value of 10.5 passes the range check but truncates to 10, so it stops here.
    FUZZ_CHECK(locations.ttl == std::trunc(locations.ttl));
    QSet<QString> codes;
    for (const auto& country : locations.countries) {
        FUZZ_CHECK(code.match(country.code).hasMatch());
        FUZZ_CHECK(!country.city || !country.city->isEmpty());
        // Checked before the insert, which would otherwise make every code look like a duplicate.
        FUZZ_CHECK(!codes.contains(country.code));
        codes.insert(country.code);
        FUZZ_CHECK(locations.country(country.code) == country);
    }
    return 0;
}
