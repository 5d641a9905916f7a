#pragma once

#include <QJsonValue>

#include <optional>

namespace tovani::kit {

// The value when it is a JSON number with an integral value within the 64-bit
// range; nothing for fractions, other kinds and numbers beyond that range.
std::optional<qint64> exactInteger(const QJsonValue& value);

} // namespace tovani::kit
