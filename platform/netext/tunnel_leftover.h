#pragma once

#include <QString>

namespace tovani::platform {

// What an ended tunnel left of its network set-up on this computer, and who
// can remove it.
struct TunnelLeftover {
    enum class Remedy {
        // This user's next connect or clean-up removes it.
        reconnect,
        // Only the administrator's clean-up of every user's set-up can: `command`, run as root.
        administrator,
    };

    // What stays, or why it cannot be told (English, for the log).
    QString what;
    Remedy remedy = Remedy::reconnect;
    // The command that removes it, for `administrator`; else empty.
    QString command;

    bool operator==(const TunnelLeftover&) const = default;
};

} // namespace tovani::platform
