#pragma once

namespace tovani::platform {

// The status of a VPN connection, by the system's raw values.
enum class VpnStatus : int {
    // No configuration, or not known yet.
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    // The tunnel re-establishes itself (after a network change or an engine failover).
    reasserting = 4,
    disconnecting = 5,
};

// Connecting, connected or reasserting.
constexpr bool isActive(VpnStatus status) {
    return status == VpnStatus::connecting || status == VpnStatus::connected ||
           status == VpnStatus::reasserting;
}

} // namespace tovani::platform
