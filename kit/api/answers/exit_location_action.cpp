/*
 * Reduces a snapshot's location to what the user should be told: some reasons decide alone, the
 * others leave it to the fallback flag.
 */
#include "kit/api/answers/exit_location_action.h"

namespace tovani::kit {

ExitLocationAction exitLocationAction(const std::optional<SubLocation>& location) {
    if (!location) {
        return ExitLocationAction::served;
    }
    switch (location->reason) {
    case ExitLocationReason::disabled:
        return ExitLocationAction::disabled;
    case ExitLocationReason::busy:
        return ExitLocationAction::fallback;
    case ExitLocationReason::rateLimited:
        return ExitLocationAction::rateLimited;
    // None, unavailable, pinned and unknown end here: pinned with the flag set is a fallback,
    // without it served. Busy never gets this far, so it is a fallback whatever the flag says.
    default:
        return location->fallback ? ExitLocationAction::fallback : ExitLocationAction::served;
    }
}

} // namespace tovani::kit
