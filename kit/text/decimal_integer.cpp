/*
 * Reads a whole text as a signed 64-bit decimal number, giving nothing for an empty text, a lone
 * sign, a character other than 0 to 9 or a value out of range.
 */
#include "kit/text/decimal_integer.h"

#include <limits>

namespace tovani::kit {

std::optional<qint64> readDecimalInteger(QStringView text) {
    qsizetype i = 0;
    bool negative = false;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
        negative = text[0] == u'-';
        i = 1;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulated as a negative number, whose range is one wider.
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        // Tested before multiplying, because signed overflow is undefined: after
        // 922337203685477580 an 8 still fits, a 9 does not.
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    if (value == lowest)
        return std::nullopt;
    return -value;
}

} // namespace tovani::kit
