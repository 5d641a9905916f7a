/*
 * Turns the backend's route answer into plain value structs, dropping or defaulting a bad field
 * where it can instead of rejecting the whole answer. parseSubSnapshot drives the other two
 * parsers and calls them for status 200 only; with any other status just the status, the limit and
 * the retry hint are filled in. Probe timings arrive in milliseconds and leave in seconds, clamped
 * here so that callers need no range checks of their own.
 */
#include "kit/api/answers/sub_snapshot.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

#include "kit/text/country_code.h"
#include "kit/text/json_reading.h"

namespace tovani::kit {

namespace {

constexpr double kMinProbeDeadlineMs = 1000;
constexpr double kMaxProbeDeadlineMs = 15000;
constexpr qint64 kMaxProbeRetries = 3;
constexpr qint64 kMaxProbeRetryGapMs = 3000;

// Keeps the first of equal links and the order of the rest: "a", "", "b", "a" gives "a", "b". A
// value that is not an array gives an empty list.
QStringList readLinks(const QJsonValue& value) {
    QStringList links;
    if (!value.isArray()) {
        return links;
    }
    for (const QJsonValue& element : value.toArray()) {
        const auto link = readText(element);
        if (link && !link->isEmpty() && !links.contains(*link)) {
            links.append(*link);
        }
    }
    return links;
}

std::optional<QString> readCountry(const QJsonValue& value) {
    const auto text = readText(value);
    if (!text) {
        return std::nullopt;
    }
    // normalize() answers a rejected code with an empty text; turning that into nothing leaves
    // callers one case to test.
    QString code = ExitCountryCode::normalize(*text);
    if (code.isEmpty()) {
        return std::nullopt;
    }
    return code;
}

} // namespace

SubSnapshot parseSubSnapshot(int status, const std::optional<QJsonObject>& object,
                             std::optional<double> retryAfter) {
    const QJsonObject body = object.value_or(QJsonObject());
    SubSnapshot snapshot;
    snapshot.status = status;
    if (status == 200) {
        // An empty link counts as missing; otherwise the fallback below would offer it as a
        // candidate.
        if (auto config = readText(body, u"config"); config && !config->isEmpty()) {
            snapshot.config = std::move(config);
        }
        snapshot.configs = readLinks(body.value(u"configs"));
        // The single link stands in for a missing list, but not the reverse: `config` stays unset
        // when only `configs` arrived.
        if (snapshot.configs.isEmpty() && snapshot.config) {
            snapshot.configs.append(*snapshot.config);
        }
        snapshot.routePolicy = parseRoutePolicy(body.value(u"route_policy"));
        snapshot.location = parseSubLocation(body.value(u"location"));
    }
    snapshot.limit = readInteger(body, u"limit");
    snapshot.retryAfter = retryAfter;
    return snapshot;
}

std::optional<RoutePolicy> parseRoutePolicy(const QJsonValue& value) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    // A missing version compares unequal to 1, so it is refused as well.
    if (readInteger(object, u"version") != 1) {
        return std::nullopt;
    }
    // Anchored at both ends: no trailing line break slips through.
    static const QRegularExpression idForm(QStringLiteral("\\A[A-Za-z0-9_-]{20,64}\\z"));
    RoutePolicy policy;
    // An id of the wrong form costs only the id; the probe settings are still read.
    if (auto id = readText(object, u"diagnostic_context_id"); id && idForm.match(*id).hasMatch()) {
        policy.diagnosticContextId = std::move(id);
    }
    const QJsonValue probe = object.value(u"probe");
    const auto deadlineMs =
        probe.isObject() ? readDouble(probe.toObject(), u"deadline_ms") : std::optional<double>();
    // The deadline gates the other probe settings: without a finite one, retries and gap stay 0
    // even if they were sent.
    if (!deadlineMs || !std::isfinite(*deadlineMs)) {
        return policy;
    }
    const QJsonObject probeObject = probe.toObject();
    const double rounded = std::round(*deadlineMs);
    // Rounded to whole milliseconds, then clamped: 400 gives 1.0, 2499.6 gives 2.5 and 20000 gives
    // 15.0.
    policy.probeDeadline =
        rounded <= kMinProbeDeadlineMs ? 1.0 : std::min(rounded, kMaxProbeDeadlineMs) / 1000;
    if (const auto retries = readInteger(probeObject, u"retries"); retries && *retries > 0) {
        // The minimum is taken before the cast, so a huge count cannot overflow int.
        policy.probeRetries = static_cast<int>(std::min(*retries, kMaxProbeRetries));
    }
    if (const auto gap = readInteger(probeObject, u"retry_gap_ms"); gap && *gap >= 1) {
        policy.probeRetryGap = static_cast<double>(std::min(*gap, kMaxProbeRetryGapMs)) / 1000;
    }
    return policy;
}

std::optional<SubLocation> parseSubLocation(const QJsonValue& value) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    auto requested = readCountry(object.value(u"requested"));
    if (!requested) {
        return std::nullopt;
    }
    SubLocation location;
    location.requested = std::move(*requested);
    location.served = readCountry(object.value(u"served"));
    if (const auto reason = readText(object, u"reason")) {
        const auto known = exitLocationReasonFromRawValue(*reason);
        // A text that is not recognised, or that spells out `none`, becomes `unknown`. This keeps
        // `none` for answers that gave no readable reason.
        location.reason =
            known && *known != ExitLocationReason::none ? *known : ExitLocationReason::unknown;
    }
    location.fallback = readBool(object, u"fallback").value_or(false);
    return location;
}

} // namespace tovani::kit
