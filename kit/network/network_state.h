#pragma once

#include <QString>

namespace tovani::kit {

// The current kind of network and a counter of its changes, sent with every
// route request so the backend can tell a new network from a retry.
struct NetworkState {
    // "wifi", "ethernet", "cellular", "other" or "unknown".
    QString type = QStringLiteral("unknown");
    // Grows by one on every change of `type`, within 0 to 2147483647 (then 0).
    int generation = 0;

    bool operator==(const NetworkState&) const = default;
};

} // namespace tovani::kit
