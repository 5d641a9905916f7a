/*
 * Fetches the route snapshot from the backend and reports how a route candidate fared. Both calls
 * carry the caller's token and share one time limit. The fetch turns its inputs into query items
 * and headers and returns a parsed snapshot, while the report is sent once and its answer is
 * dropped.
 */
#include "kit/api/api_client.h"

#include "kit/api/api_helpers.h"
#include "kit/text/country_code.h"
#include "kit/text/json_reading.h"

namespace tovani::kit {

namespace {

constexpr auto kRouteTimeout = std::chrono::seconds(10);
constexpr int kLastReportedOrdinal = 3;

} // namespace

QCoro::Task<SubSnapshot> APIClient::fetchSubSnapshot(QString token, QString networkType,
                                                     int networkGeneration,
                                                     std::optional<QString> avoid,
                                                     std::optional<QString> avoidTransport,
                                                     QString country, bool failover) {
    QueryItems query;
    // A country that normalizes to an empty code is left out of the query instead of being sent as
    // an empty value.
    if (const QString code = ExitCountryCode::normalize(country); !code.isEmpty()) {
        query.append({QStringLiteral("country"), code});
    }
    if (avoid && !avoid->isEmpty()) {
        query.append({QStringLiteral("avoid"), *avoid});
    }
    // Unlike `avoid`, this is sent whenever it has a value, even an empty one.
    if (avoidTransport) {
        query.append({QStringLiteral("avoid_transport"), *avoidTransport});
    }
    query.append({QStringLiteral("xhttp"), QStringLiteral("1")});
    query.append({QStringLiteral("network_type"), networkType});

    const HeaderFields headers{
        {QStringLiteral("X-Tovani-Network-Type"), networkType},
        {QStringLiteral("X-Tovani-Network-Generation"), QString::number(networkGeneration)},
        {QStringLiteral("X-Tovani-Route-Policy"), QStringLiteral("1")},
        {QStringLiteral("X-Tovani-Subset"), QStringLiteral("1")},
    };
    const APIResponse response =
        co_await request(Method::get, QStringLiteral("api/sub"), query, std::nullopt, token,
                         headers, kRouteTimeout, failover);
    // The current date goes along because a Retry-After header may hold an HTTP date instead of a
    // number of seconds.
    co_return parseSubSnapshot(response.status, parseJSONObject(response.data),
                               parseRetryAfter(response.headers, clock_.date()));
}

QCoro::Task<void> APIClient::reportRouteOutcome(QString token, QString diagnosticContextId,
                                                int candidateOrdinal, bool success) {
    // Ordinals 0 to 3 are reported; -1 or 4 ends the call without a request, and the caller is not
    // told.
    if (candidateOrdinal < 0 || candidateOrdinal > kLastReportedOrdinal) {
        co_return;
    }
    const QJsonObject body{
        {"diagnostic_context_id", diagnosticContextId},
        {"candidate_ordinal", candidateOrdinal},
        {"success", success},
    };
    // The status is not looked at, so the caller cannot tell whether the report arrived.
    co_await request(Method::post, QStringLiteral("api/route/outcome"), {}, body, token, {},
                     kRouteTimeout, false);
}

} // namespace tovani::kit
