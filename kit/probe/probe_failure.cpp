/*
 * Translates probe failures to their raw texts and back by searching one shared table, so both
 * directions agree.
 */
#include "kit/probe/probe_failure.h"

#include <array>
#include <utility>

namespace tovani::kit {

namespace {

// A new enumerator needs a row here and a larger count; a count above the number of rows would
// leave null text pointers for the lookups to read.
constexpr std::array<std::pair<ProbeFailure, const char16_t*>, 7> kRawValues{{
    {ProbeFailure::unreachable, u"unreachable"},
    {ProbeFailure::engineStopped, u"engine_stopped"},
    {ProbeFailure::bodyLength, u"body_length"},
    {ProbeFailure::digestMismatch, u"digest_mismatch"},
    {ProbeFailure::timeout, u"timeout"},
    {ProbeFailure::io, u"io"},
    {ProbeFailure::payloadOriginsUnavailable, u"payload_origins_unavailable"},
}};

} // namespace

QString rawValue(ProbeFailure failure) {
    for (const auto& [value, raw] : kRawValues) {
        if (value == failure) {
            return QString::fromUtf16(raw);
        }
    }
    // A value without a row gives a null string.
    return {};
}

std::optional<ProbeFailure> probeFailureFromRawValue(QStringView text) {
    for (const auto& [value, raw] : kRawValues) {
        if (text == QStringView(raw)) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace tovani::kit
