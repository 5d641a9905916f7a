/*
 * Separates failures that settle a payload probe from those that leave it open.
 */
#include "kit/probe/probe_result.h"

namespace tovani::kit {

bool ProbeResult::isDecisive() const {
    if (!failure) {
        return false;
    }
    switch (*failure) {
    case ProbeFailure::bodyLength:
    case ProbeFailure::digestMismatch:
        return true;
    case ProbeFailure::timeout:
    case ProbeFailure::io:
        // Without body bytes, the origin itself may be at fault.
        return bytesRead > 0;
    default:
        return false;
    }
}

} // namespace tovani::kit
