#include "kit/text/exact_integer.h"

#include <QVariant>

#include <cmath>

namespace tovani::kit {

namespace {
// 2^63: the first double beyond the 64-bit integer range.
constexpr double kIntegerLimit = 9223372036854775808.0;
} // namespace

std::optional<qint64> exactInteger(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    // Integers parsed from JSON text keep their exact 64-bit value.
    const auto variant = value.toVariant();
    if (variant.userType() == QMetaType::LongLong) {
        return variant.toLongLong();
    }
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < -kIntegerLimit ||
        number >= kIntegerLimit) {
        return std::nullopt;
    }
    return qint64(number);
}

} // namespace tovani::kit
