/*
 * Checks row by row how the decoders turn JSON answers about devices, geolocation and exit
 * locations into values. The device and geolocation parsers take the HTTP status with the raw body
 * and give nullopt when the answer as a whole is unusable. The exit location parsers take an
 * already decoded JSON value, which valueOf builds from a literal. Many rows hold mistyped fields,
 * because these usually fall back to a default instead of failing the answer. The last tests cover
 * the rules on the decoded values: when locations are active, which statuses can be selected, and
 * how a status maps to its raw text.
 */
#include <gtest/gtest.h>

#include "kit/api/answers/device_list.h"
#include "kit/api/answers/exit_locations.h"
#include "kit/api/answers/geo_info.h"
#include "kit/text/json_reading.h"

using namespace tovani::kit;

namespace {

QDateTime at(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

TEST(ParseDeviceListTest, DevicesInOrderWithDefaults) {
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        std::optional<DeviceList> expected;
    };
    // A missing or mistyped limit gives 1, current gives false, active gives true, and the time
    // stays null. Bad entries act on two levels: an object without a string device_id is dropped
    // alone, while an element that is no object, such as 5, empties the whole list but leaves the
    // limit of 2. Times are seconds with their fraction kept, so 1.5 becomes 1500 ms, and 1e300 is
    // out of range and gives a null time.
    const std::vector<Case> cases{
        {"two devices, one without id", 200,
         R"({"limit":3,"devices":[{"device_id":"a","name":"Mac","created_at":0,"current":true,
             "active":false},{"name":"no id"}]})",
         DeviceList{3, {DeviceInfo{"a", "Mac", at(0), true, false}}}},
        {"defaults", 200, R"({"devices":[{"device_id":"b"}]})",
         DeviceList{1, {DeviceInfo{"b", "", {}, false, true}}}},
        {"mistyped fields take defaults", 200,
         R"({"limit":"3","devices":[{"device_id":"c","name":7,"created_at":"x","current":2,
             "active":"no"}]})",
         DeviceList{1, {DeviceInfo{"c", "", {}, false, true}}}},
        {"fractional time", 200, R"({"devices":[{"device_id":"d","created_at":1.5}]})",
         DeviceList{
             1, {DeviceInfo{"d", "", QDateTime::fromMSecsSinceEpoch(1500, Qt::UTC), false, true}}}},
        {"time out of range", 200, R"({"devices":[{"device_id":"e","created_at":1e300}]})",
         DeviceList{1, {DeviceInfo{"e", "", {}, false, true}}}},
        {"a number in the array empties the list", 200,
         R"({"limit":2,"devices":[{"device_id":"a"},5]})", DeviceList{2, {}}},
        {"devices not an array", 200, R"({"devices":{"device_id":"a"}})", DeviceList{1, {}}},
        {"numeric id drops the device", 200, R"({"devices":[{"device_id":5},{"device_id":"f"}]})",
         DeviceList{1, {DeviceInfo{"f", "", {}, false, true}}}},
        {"not 200", 401, R"({"devices":[]})", std::nullopt},
        {"not an object", 200, "[]", std::nullopt},
        {"no answer", -1, "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDeviceList(c.status, c.body), c.expected) << c.name;
    }
}

TEST(ParseGeoInfoTest, FieldsOrEmptyUnlessSuccessIsFalse) {
    struct Case {
        int status;
        QByteArray body;
        std::optional<GeoInfo> expected;
    };
    // Only a false or 0 in success rejects a 200 answer; the string "false" does not. A missing or
    // mistyped field becomes an empty string, and the country code is upper-cased, so "de" gives
    // "DE".
    const std::vector<Case> cases{
        {200, R"({"ip":"203.0.113.9","city":"Berlin","country":"Germany","country_code":"de"})",
         GeoInfo{"203.0.113.9", "Berlin", "Germany", "DE"}},
        {200, R"({"country_code":"de"})", GeoInfo{"", "", "", "DE"}},
        {200, R"({"success":true,"ip":5})", GeoInfo{}},
        {200, R"({"success":"false","ip":"x"})", GeoInfo{"x", "", "", ""}},
        {200, R"({"success":false,"ip":"x"})", std::nullopt},
        {200, R"({"success":0,"ip":"x"})", std::nullopt},
        {200, "nope", std::nullopt},
        {500, R"({"ip":"x"})", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseGeoInfo(c.status, c.body), c.expected) << c.body.constData();
    }
}

// Wraps the literal as the member v of an object, because parseJSONObject yields objects only and
// the tests also need arrays, strings, numbers and null. A literal that does not parse fails the
// test and yields Undefined.
QJsonValue valueOf(const char* json) {
    const auto wrapped = parseJSONObject(QByteArray("{\"v\":") + json + "}");
    EXPECT_TRUE(wrapped) << json;
    return wrapped ? wrapped->value(u"v") : QJsonValue(QJsonValue::Undefined);
}

TEST(ParseExitCountryTest, CodeCityStatusRecommended) {
    using S = ExitCountryStatus;
    struct Case {
        const char* json;
        std::optional<ExitCountry> expected;
    };
    // The code is trimmed and upper-cased and must then have two characters: " de\n" gives "DE",
    // while "deu" rejects the country. A blank or mistyped city counts as none. The status
    // "limited" is read as busy, and an unknown, mistyped or differently cased one becomes ok. For
    // recommended, 1 counts as true and "yes" as false.
    const std::vector<Case> cases{
        {R"({"code":"fr","city":"  ","status":"limited"})", ExitCountry{"FR", {}, S::busy, false}},
        {R"({"code":" de\n","city":" Berlin ","status":"full","recommended":true})",
         ExitCountry{"DE", "Berlin", S::full, true}},
        {R"({"code":"NL","status":"unavailable","recommended":1})",
         ExitCountry{"NL", {}, S::unavailable, true}},
        {R"({"code":"us","status":"busy","city":5,"recommended":"yes"})",
         ExitCountry{"US", {}, S::busy, false}},
        {R"({"code":"us","status":"BUSY"})", ExitCountry{"US", {}, S::ok, false}},
        {R"({"code":"us","status":3})", ExitCountry{"US", {}, S::ok, false}},
        {R"({"code":49})", std::nullopt},
        {R"({"code":"deu"})", std::nullopt},
        {R"({"city":"Paris"})", std::nullopt},
        {R"("FR")", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseExitCountry(valueOf(c.json)), c.expected) << c.json;
    }
}

TEST(ParseExitLocationsTest, TtlEnabledAndCountries) {
    struct Case {
        const char* json;
        bool enabled;
        QStringList codes;
        double ttl;
    };
    // A positive ttl loses its fraction and is held between 10 and 3600 seconds, so 59.9 gives 59
    // and 5 gives 10; zero, negative or mistyped values give 60. Only a literal true enables,
    // unlike recommended, which takes 1. When disabled, the countries are dropped but a valid ttl
    // such as 300 stays. Unlike in the device list, a bad element is skipped alone.
    const std::vector<Case> cases{
        {R"({"enabled":true,"ttl":5,"countries":[{"code":"de"}]})", true, {"DE"}, 10},
        {R"({"enabled":true,"ttl":10.7})", true, {}, 10},
        {R"({"enabled":true,"ttl":59.9})", true, {}, 59},
        {R"({"enabled":true,"ttl":7200})", true, {}, 3600},
        {R"({"enabled":true,"ttl":1e300})", true, {}, 3600},
        {R"({"enabled":true,"ttl":-3})", true, {}, 60},
        {R"({"enabled":true,"ttl":0})", true, {}, 60},
        {R"({"enabled":true,"ttl":"300"})", true, {}, 60},
        {R"({"ttl":300,"countries":[{"code":"de"}]})", false, {}, 300},
        {R"({"enabled":"true","countries":[{"code":"de"}]})", false, {}, 60},
        {R"({"enabled":1,"countries":[{"code":"de"}]})", false, {}, 60},
        {R"({"enabled":0,"countries":[{"code":"de"}]})", false, {}, 60},
        {R"({"enabled":true,"countries":{"code":"de"}})", true, {}, 60},
        {R"({"enabled":true,"countries":[{"code":"de"},{"code":"x"},7,{"code":"fr"}]})",
         true,
         {"DE", "FR"},
         60},
        {"[]", false, {}, 60},
        {"null", false, {}, 60},
    };
    for (const auto& c : cases) {
        const ExitLocations locations = parseExitLocations(valueOf(c.json));
        EXPECT_EQ(locations.enabled, c.enabled) << c.json;
        QStringList codes;
        for (const auto& country : locations.countries) {
            codes.append(country.code);
        }
        EXPECT_EQ(codes, c.codes) << c.json;
        EXPECT_EQ(locations.ttl, c.ttl) << c.json;
    }
    EXPECT_EQ(parseExitLocations(valueOf("7")), ExitLocations::disabled());
}

// Duplicates are found after the code is normalised, so "de" and "DE" clash and the Berlin entry
// stays with its busy status.
TEST(ParseExitLocationsTest, FirstCountryOfACodeWins) {
    const auto locations = parseExitLocations(valueOf(
        R"({"enabled":true,"countries":[{"code":"de","city":"Berlin","status":"busy"},
            {"code":"DE","city":"Munich","status":"ok"},{"code":"fr"}]})"));
    ASSERT_EQ(locations.countries.size(), 2);
    EXPECT_EQ(locations.countries[0],
              (ExitCountry{"DE", "Berlin", ExitCountryStatus::busy, false}));
    EXPECT_EQ(locations.country("DE"), locations.countries[0]);
    // The lookup compares the code as given, so callers must pass it upper-cased.
    EXPECT_EQ(locations.country("de"), std::nullopt);
    EXPECT_TRUE(locations.isActive());
}

TEST(ExitLocationsTest, ActiveNeedsEnabledAndCountries) {
    EXPECT_FALSE(ExitLocations::disabled().isActive());
    EXPECT_FALSE(ExitLocations::disabled().enabled);
    EXPECT_TRUE(ExitLocations::disabled().countries.isEmpty());
    EXPECT_EQ(ExitLocations::disabled().ttl, 60);
    EXPECT_FALSE((ExitLocations{true, {}, 60}).isActive());
    EXPECT_FALSE((ExitLocations{false, {ExitCountry{"DE", {}, ExitCountryStatus::ok, false}}, 60})
                     .isActive());
}

TEST(ExitCountryTest, SelectableWhenOkOrBusyAndRawValues) {
    using S = ExitCountryStatus;
    // Only the first element spells out std::pair; the list takes its type from it, which lets the
    // others be bare braces.
    for (auto [status, selectable] :
         {std::pair{S::ok, true}, {S::busy, true}, {S::full, false}, {S::unavailable, false}}) {
        EXPECT_EQ((ExitCountry{"DE", {}, status, false}).isSelectable(), selectable);
        EXPECT_EQ(exitCountryStatusFromRawValue(rawValue(status)), status);
    }
    // The word "limited" is understood by parseExitCountry but is not the raw value of a status,
    // so the strict conversion refuses it.
    EXPECT_EQ(exitCountryStatusFromRawValue(u"limited"), std::nullopt);
}

} // namespace
