#include "platform/runtime/json_number.h"

#include <cmath>

namespace tovani::platform {

std::optional<qint64> jsonInt64(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = std::trunc(value.toDouble());
    // 2^63 is exactly representable; every double below it converts safely.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(number >= -kLimit && number < kLimit)) {
        return std::nullopt;
    }
    return qint64(number);
}

} // namespace tovani::platform
