/*
 * Reads the exit-locations answer into a list of countries with a bounded lifetime, and answers
 * simple questions about that list. Bad countries and repeated codes are dropped one by one
 * without failing the rest.
 */
#include "kit/api/answers/exit_locations.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <cmath>

#include "kit/text/json_reading.h"

namespace tovani::kit {

namespace {

constexpr double kMinTtl = 10;
constexpr double kMaxTtl = 3600;

double readTtl(const QJsonObject& object) {
    const auto ttl = readDouble(object, u"ttl");
    // Missing, zero, negative and NaN values all get the default of 60, not the minimum.
    if (!ttl || !(*ttl > 0)) {
        return ExitLocations::defaultTtl;
    }
    if (*ttl <= kMinTtl) {
        return kMinTtl;
    }
    // Capped first, then rounded down: 99.9 gives 99 and 5000 gives 3600. Values here exceed 10,
    // so rounding cannot go below the minimum.
    return std::floor(std::min(*ttl, kMaxTtl));
}

} // namespace

const ExitLocations& ExitLocations::disabled() {
    static const ExitLocations none;
    return none;
}

bool ExitLocations::isActive() const {
    return enabled && !countries.isEmpty();
}

std::optional<ExitCountry> ExitLocations::country(const QString& code) const {
    for (const ExitCountry& candidate : countries) {
        if (candidate.code == code) {
            return candidate;
        }
    }
    return std::nullopt;
}

ExitLocations parseExitLocations(const QJsonValue& value) {
    if (!value.isObject()) {
        return ExitLocations::disabled();
    }
    const QJsonObject object = value.toObject();
    ExitLocations locations;
    // Set before the enabled check, so a list that is switched off still carries the backend's
    // lifetime.
    locations.ttl = readTtl(object);
    // Only the Boolean itself: this list is not read with the 0-or-1 rule.
    if (object.value(u"enabled") != QJsonValue(true)) {
        return locations;
    }
    locations.enabled = true;
    QSet<QString> seen;
    // A value that is not an array reads as an empty one, which leaves the list enabled but not
    // active.
    for (const QJsonValue& element : object.value(u"countries").toArray()) {
        auto country = parseExitCountry(element);
        // The first valid entry for a code wins; later ones are dropped even if their status
        // differs.
        if (country && !seen.contains(country->code)) {
            seen.insert(country->code);
            locations.countries.append(std::move(*country));
        }
    }
    return locations;
}

} // namespace tovani::kit
