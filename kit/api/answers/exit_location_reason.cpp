/*
 * Converts exit-location reasons to and from the backend's texts through one shared table, so the
 * two directions cannot drift apart.
 */
#include "kit/api/answers/exit_location_reason.h"

#include <array>
#include <utility>

namespace tovani::kit {

namespace {

// Each reason needs its row, and the array size must grow with it. A reason without one becomes an
// empty text and cannot be read back.
constexpr std::array<std::pair<ExitLocationReason, const char16_t*>, 7> kRawValues{{
    {ExitLocationReason::none, u"none"},
    {ExitLocationReason::unavailable, u"unavailable"},
    {ExitLocationReason::disabled, u"disabled"},
    {ExitLocationReason::pinned, u"pinned"},
    {ExitLocationReason::busy, u"busy"},
    {ExitLocationReason::rateLimited, u"rate_limited"},
    {ExitLocationReason::unknown, u"unknown"},
}};

} // namespace

QString rawValue(ExitLocationReason reason) {
    for (const auto& [value, text] : kRawValues) {
        if (value == reason) {
            return QString::fromUtf16(text);
        }
    }
    return {};
}

std::optional<ExitLocationReason> exitLocationReasonFromRawValue(QStringView text) {
    for (const auto& [value, raw] : kRawValues) {
        if (text == QStringView(raw)) {
            return value;
        }
    }
    // An unfamiliar text gives nothing, not the reason `unknown`, which has a text of its own; the
    // caller chooses what to do with it.
    return std::nullopt;
}

} // namespace tovani::kit
