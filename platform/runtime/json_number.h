#pragma once

#include <QJsonValue>

#include <optional>

namespace tovani::platform {

// A JSON number as a 64-bit integer, cut towards zero; nothing for a value that
// is not a number or lies outside the integer range (the conversion would be undefined).
std::optional<qint64> jsonInt64(const QJsonValue& value);

} // namespace tovani::platform
