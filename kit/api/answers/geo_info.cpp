/*
 * Reads the geolocation answer, leaving any missing field empty.
 */
#include "kit/api/answers/geo_info.h"

#include "kit/text/json_reading.h"

namespace tovani::kit {

std::optional<GeoInfo> parseGeoInfo(int status, const QByteArray& body) {
    if (status != 200) {
        return std::nullopt;
    }
    const auto object = parseJSONObject(body);
    // Only a "success" that reads as false rejects the answer; a missing one is an empty optional,
    // which does not equal false, so it passes.
    if (!object || readBool(*object, u"success") == false) {
        return std::nullopt;
    }
    GeoInfo info;
    info.ip = readText(*object, u"ip").value_or(QString());
    info.city = readText(*object, u"city").value_or(QString());
    info.country = readText(*object, u"country").value_or(QString());
    info.countryCode = readText(*object, u"country_code").value_or(QString()).toUpper();
    return info;
}

} // namespace tovani::kit
