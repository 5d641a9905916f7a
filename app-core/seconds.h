#pragma once

#include <chrono>

#include "platform/runtime/clock.h"

namespace tovani::app_core {

// The clock counts milliseconds; the backend's answers, the probe and the
// tunnel helpers' callers count seconds as numbers.

// Truncated to whole milliseconds.
inline platform::Millis fromSeconds(double seconds) {
    return std::chrono::duration_cast<platform::Millis>(std::chrono::duration<double>(seconds));
}

inline double toSeconds(std::chrono::duration<double> span) {
    return span.count();
}

} // namespace tovani::app_core
