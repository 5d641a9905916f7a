#pragma once

#include <chrono>

namespace tovani::app_core {

// The connect's waits, shared by its candidate loop and by the reconnect that
// avoids a failed transport.

// The longest wait for the system to report a started tunnel connected.
inline constexpr std::chrono::seconds kConnectTimeout{15};
// The pause between a candidate reaching the tunnel and its probe.
inline constexpr std::chrono::seconds kProbeSpacing{2};

} // namespace tovani::app_core
