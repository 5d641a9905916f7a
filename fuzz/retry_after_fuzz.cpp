#include "fuzz/fuzz_check.h"
#include "kit/api/api_helpers.h"

#include <cmath>

using tovani::kit::HeaderFields;
using tovani::kit::parseRetryAfter;

// Any Retry-After text: nothing, or seconds that are a number and never negative (a
// NaN would slip past every clamp of the back-off).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QDateTime now = QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
    const HeaderFields headers{{QStringLiteral("retry-after"), tovani::fuzz::text(data, size)}};

    const std::optional<double> seconds = parseRetryAfter(headers, now);
    FUZZ_CHECK(parseRetryAfter(headers, now) == seconds);
    if (seconds) {
        FUZZ_CHECK(!std::isnan(*seconds) && *seconds >= 0);
    }
    return 0;
}
