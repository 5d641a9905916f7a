#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace tovani::kit {

// Why the backend served another exit location than the one requested.
enum class ExitLocationReason {
    none,
    unavailable,
    disabled,
    pinned,
    busy,
    rateLimited,
    unknown,
};

// The backend's text for a reason ("none", "unavailable", ..., "rate_limited", "unknown").
QString rawValue(ExitLocationReason reason);
// The reason whose text equals `text` exactly; nothing otherwise.
std::optional<ExitLocationReason> exitLocationReasonFromRawValue(QStringView text);

} // namespace tovani::kit
