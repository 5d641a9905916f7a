#include "fuzz/fuzz_check.h"
#include "kit/api/answers/geo_info.h"

using tovani::kit::GeoInfo;
using tovani::kit::parseGeoInfo;

// Any geolocation answer: the same result every time, only for a 200 answer,
// with an upper-case country code.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tovani::fuzz::Answer answer = tovani::fuzz::answer(data, size);

    const std::optional<GeoInfo> info = parseGeoInfo(answer.status, answer.body);
    FUZZ_CHECK(parseGeoInfo(answer.status, answer.body) == info);
    if (!info) {
        return 0;
    }
    FUZZ_CHECK(answer.status == 200);
    FUZZ_CHECK(info->countryCode == info->countryCode.toUpper());
    return 0;
}
