#pragma once

#include "tunnel-shared/json_shape.h"

namespace tovani::tunnel_shared {

// The shape of every configuration `kit::XrayConfigBuilder` writes, with the
// tunnel's own run-time edits (local ports, the health inbound's login, the
// socket mark of each outbound, given as the check's context number). What
// the builder takes from a link or the user's settings is checked for its
// kind; what it always writes the same, and every address the engine listens
// on or gives the tunnel device, for its value. Nothing else is accepted.
const JsonShape& builderConfigShape();

} // namespace tovani::tunnel_shared
