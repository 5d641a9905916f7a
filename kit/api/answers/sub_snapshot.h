#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

#include "kit/api/answers/exit_location_reason.h"

namespace tovani::kit {

// How the core model probes a route, and the id its outcomes are reported under.
struct RoutePolicy {
    // Present only in the backend's id form (20 to 64 of A-Z, a-z, 0-9, "_", "-").
    std::optional<QString> diagnosticContextId;
    // Seconds, 1 to 15, given to the first connectivity probe of a route check.
    std::optional<double> probeDeadline;
    // Extra probe attempts, 0 to 3.
    int probeRetries = 0;
    // Seconds between probe attempts, 0 to 3.
    double probeRetryGap = 0;

    bool operator==(const RoutePolicy&) const = default;
};

// The exit location requested and the one the backend served.
struct SubLocation {
    // Two capital letters.
    QString requested;
    // Two capital letters, when valid.
    std::optional<QString> served;
    bool fallback = false;
    ExitLocationReason reason = ExitLocationReason::none;

    bool operator==(const SubLocation&) const = default;
};

// The decoded answer of the route request.
struct SubSnapshot {
    // HTTP status; -1 when no HTTP answer arrived.
    int status = -1;
    // The primary connection link (status 200 only).
    std::optional<QString> config;
    // Candidate links in the backend's order, without empty entries or repeats (status 200 only).
    QStringList configs;
    // The account's device limit, when the answer carries one.
    std::optional<qint64> limit;
    std::optional<RoutePolicy> routePolicy;
    // The Retry-After hint in seconds, for every status.
    std::optional<double> retryAfter;
    std::optional<SubLocation> location;

    bool operator==(const SubSnapshot&) const = default;
};

// The route answer: its status, its body's JSON object (absent counts as
// empty) and its Retry-After hint.
SubSnapshot parseSubSnapshot(int status, const std::optional<QJsonObject>& object,
                             std::optional<double> retryAfter);
// The "route_policy" value (undefined when missing); nothing unless it is an
// object of version 1.
std::optional<RoutePolicy> parseRoutePolicy(const QJsonValue& value);
// The "location" value (undefined when missing); nothing without a valid
// requested country.
std::optional<SubLocation> parseSubLocation(const QJsonValue& value);

} // namespace tovani::kit
