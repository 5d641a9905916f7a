#pragma once

#include <QString>

#include <optional>

namespace tovani::platform {

// Why the provider refused to start a tunnel: another tunnel holds this
// computer's network set-up, and only one runs per computer. Nothing of this
// user's was set up, so nothing is left to remove.
struct TunnelRefusal {
    // The user whose tunnel holds it, as the kernel names it; nothing when it names none.
    std::optional<uint> userId;
    // That user is this very user: a tunnel started elsewhere (another session
    // or runtime folder).
    bool sameUser = false;
    // That tunnel runs or is being set up; false: an ended tunnel's set-up stays.
    bool live = true;
    // For an ended set-up, the administrator's clean-up of every user's
    // set-up, run as root; else empty.
    QString command;

    bool operator==(const TunnelRefusal&) const = default;
};

} // namespace tovani::platform
