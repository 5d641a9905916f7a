#pragma once

#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

#include "kit/api/answers/exit_country.h"

namespace tovani::kit {

// The exit countries the backend offers, and how long the list may be used.
struct ExitLocations {
    static constexpr double defaultTtl = 60;

    bool enabled = false;
    // In the backend's order, at most one per code.
    QList<ExitCountry> countries;
    // Whole seconds, 10 to 3600.
    double ttl = defaultTtl;

    bool operator==(const ExitLocations&) const = default;

    // No choice offered: not enabled, no countries, the default time-to-live.
    static const ExitLocations& disabled();

    // Enabled with at least one country.
    bool isActive() const;
    // The first country whose code equals `code` exactly.
    std::optional<ExitCountry> country(const QString& code) const;
};

// The exit-locations answer's JSON value; ExitLocations::disabled() when it is
// not an object.
ExitLocations parseExitLocations(const QJsonValue& value);

} // namespace tovani::kit
