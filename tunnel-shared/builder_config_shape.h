#pragma once

#include "tunnel-shared/json_shape.h"

namespace tovani::tunnel_shared {

// The shape of every configuration `kit::XrayConfigBuilder` writes, with the
// tunnel's own run-time edits (local ports, the health inbound's login, the
// socket mark of each outbound, given as the check's context number). What
// the builder always writes the same is checked for its value; what it takes
// from a link or the user's settings for the forms the builder gives it.
// Nothing else is accepted.
const JsonShape& builderConfigShape();

} // namespace tovani::tunnel_shared
