#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace tovani::kit {

// Why a route probe failed. The raw values are written to the log.
enum class ProbeFailure {
    // The connectivity check failed, or no acceptable payload answer came.
    unreachable,
    // Kept for the raw value; nothing here produces it.
    engineStopped,
    // The payload body was shorter or longer than expected.
    bodyLength,
    // The payload had the right length but not the announced digest.
    digestMismatch,
    // The request or the payload stream ran out of time.
    timeout,
    // Any other error of the request or the body stream.
    io,
    // No conclusive payload result, but the route answered a connectivity check.
    payloadOriginsUnavailable,
};

QString rawValue(ProbeFailure failure);
// Nothing for a text that is no raw value.
std::optional<ProbeFailure> probeFailureFromRawValue(QStringView text);

} // namespace tovani::kit
