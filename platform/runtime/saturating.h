#pragma once

#include <QtGlobal>

#include <limits>

namespace tovani::platform {

// a + b, held at the 64-bit limits instead of wrapping.
inline qint64 saturatingAdd(qint64 a, qint64 b) {
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    return sum;
}

// a - b, held at the 64-bit limits instead of wrapping.
inline qint64 saturatingSubtract(qint64 a, qint64 b) {
    qint64 difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    return difference;
}

} // namespace tovani::platform
