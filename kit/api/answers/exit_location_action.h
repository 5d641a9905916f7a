#pragma once

#include <optional>

#include "kit/api/answers/sub_snapshot.h"

namespace tovani::kit {

// What a route snapshot's location means for the user.
enum class ExitLocationAction { served, fallback, disabled, rateLimited };

ExitLocationAction exitLocationAction(const std::optional<SubLocation>& location);

} // namespace tovani::kit
