#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tovani::kit {

// The caller's public address as the backend sees it; a field is empty when
// the answer lacks it.
struct GeoInfo {
    QString ip;
    QString city;
    QString country;
    // Upper case.
    QString countryCode;

    bool operator==(const GeoInfo&) const = default;
};

// The geolocation answer; nothing unless the status is 200, the body a JSON
// object, and its "success" not the Boolean false.
std::optional<GeoInfo> parseGeoInfo(int status, const QByteArray& body);

} // namespace tovani::kit
