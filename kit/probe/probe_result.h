#pragma once

#include <QString>

#include <optional>

#include "kit/probe/probe_failure.h"

namespace tovani::kit {

// The outcome of a route probe.
struct ProbeResult {
    bool reachable = false;
    // "cheap" for a connectivity check, "payload" for the payload download.
    QString kind;
    // Nothing on success.
    std::optional<ProbeFailure> failure;
    // Body bytes counted by the payload download; 0 for connectivity checks.
    qint64 bytesRead = 0;
    // Seconds.
    double elapsed = 0;

    // The failure says something about the route itself: a wrong body, or an
    // error after body bytes had arrived.
    bool isDecisive() const;

    friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

} // namespace tovani::kit
