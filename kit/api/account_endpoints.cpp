/*
 * Implements the account, geolocation and exit-location calls as coroutines over the client's
 * shared request method. Each call builds its query or body, awaits one request with its own time
 * limit, and hands the status and data to a parser or reduces them to a yes or no. Failures come
 * back as empty values, false or a status, except for logout, which reports nothing. The
 * geolocation call alone runs on a separate client.
 */
#include "kit/api/api_client.h"

#include "kit/api/api_helpers.h"
#include "kit/text/country_code.h"
#include "kit/text/json_reading.h"

namespace tovani::kit {

namespace {

constexpr auto kDevicesTimeout = std::chrono::seconds(12);
constexpr auto kRemoveDeviceTimeout = std::chrono::seconds(15);
constexpr auto kLogoutTimeout = std::chrono::seconds(10);
constexpr auto kDeleteAccountTimeout = std::chrono::seconds(20);
constexpr auto kGeoTimeout = std::chrono::seconds(8);
constexpr auto kLocationsTimeout = std::chrono::seconds(10);

} // namespace

// The token is taken by value because the coroutine's frame must own it across the suspension; a
// reference could outlive the caller's string.
QCoro::Task<std::optional<DeviceList>> APIClient::fetchDevices(QString token) {
    const APIResponse response = co_await request(Method::get, QStringLiteral("api/devices"), {},
                                                  std::nullopt, token, {}, kDevicesTimeout, false);
    co_return parseDeviceList(response.status, response.data);
}

QCoro::Task<bool> APIClient::removeDevice(QString token, QString deviceId) {
    const QJsonObject body{{"device_id", deviceId}};
    const APIResponse response =
        co_await request(Method::post, QStringLiteral("api/devices/delete"), {}, body, token, {},
                         kRemoveDeviceTimeout, false);
    if (response.status != 200) {
        co_return false;
    }
    const auto object = parseJSONObject(response.data);
    // Status 200 is not enough here: the body must also say "ok". A missing "ok" is an empty
    // optional, which never equals true, so it counts as failure.
    co_return object&& readBool(*object, u"ok") == true;
}

QCoro::Task<void> APIClient::logout(QString token) {
    const QJsonObject body{{"token", token}};
    // The response is dropped, so the caller learns only that the attempt has finished, not
    // whether the backend accepted it.
    co_await request(Method::post, QStringLiteral("api/auth/logout"), {}, body, token, {},
                     kLogoutTimeout, false);
}

QCoro::Task<bool> APIClient::deleteAccount(QString token) {
    const QJsonObject body{{"token", token}};
    const APIResponse response =
        co_await request(Method::post, QStringLiteral("api/account/delete"), {}, body, token, {},
                         kDeleteAccountTimeout, false);
    // Only the status decides; unlike removeDevice, the body is not read.
    co_return response.status == 200;
}

QCoro::Task<std::optional<GeoInfo>> APIClient::fetchGeo(platform::CancellationToken cancellation) {
    // A copy, so the lookup neither waits on nor moves this client's sticky base.
    const std::unique_ptr<APIClient> geo = makeGeoClient(bases_, active(), clock_);
    const HeaderFields headers{{QStringLiteral("Connection"), QStringLiteral("close")}};
    const APIResponse response =
        co_await geo->request(Method::get, QStringLiteral("api/geo"), {}, std::nullopt,
                              std::nullopt, headers, kGeoTimeout, false, cancellation);
    co_return parseGeoInfo(response.status, response.data);
}

QCoro::Task<APIClient::ExitLocationsAnswer>
APIClient::fetchExitLocations(QString token, QString selected, QString lang) {
    QueryItems query;
    // A selection that does not normalize to a code is left out of the query instead of being sent
    // as it is.
    if (const QString code = ExitCountryCode::normalize(selected); !code.isEmpty()) {
        query.append({QStringLiteral("selected"), code});
    }
    if (!lang.isEmpty()) {
        query.append({QStringLiteral("lang"), lang});
    }
    const APIResponse response =
        co_await request(Method::get, QStringLiteral("api/locations"), query, std::nullopt, token,
                         {}, kLocationsTimeout, false);
    ExitLocationsAnswer answer;
    answer.status = response.status;
    // Locations are filled in only from a 200 answer with a JSON object; otherwise they keep their
    // initial value, and the status tells the caller why.
    if (response.status == 200) {
        if (const auto object = parseJSONObject(response.data)) {
            answer.locations = parseExitLocations(*object);
        }
    }
    // Read for every status, so a refused request can carry its waiting time too; the client's
    // clock gives the current time for it.
    answer.retryAfter = parseRetryAfter(response.headers, clock_.date());
    co_return answer;
}

} // namespace tovani::kit
