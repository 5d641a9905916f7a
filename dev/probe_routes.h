#pragma once

#include <QByteArray>

namespace tovani::dev {

class DevBackend;

// Serves the route probes' endpoints: GET "/api/probe/bulk/v1" answers the
// 98,304-byte payload with its SHA-256 in "x-tovani-probe-sha256", and GET
// "/generate_204" answers 204 without a body.
void addProbeRoutes(DevBackend& backend);

// The payload's bytes (fixed, not compressible into nothing).
const QByteArray& probePayload();

} // namespace tovani::dev
