/*
 * Checks that a text is read as a signed 64-bit number only if all of it is an optional sign
 * followed by ASCII digits.
 */
#include "kit/text/decimal_integer.h"

#include <QString>

#include <gtest/gtest.h>

#include <limits>

namespace tovani::kit {
namespace {

struct IntegerCase {
    QString text;
    std::optional<qint64> expected;
};

TEST(ReadDecimalInteger, AcceptsOnlySignAndAsciiDigits) {
    // Both limits are read, and one step beyond either gives no value instead of wrapping. The
    // lowest number has no positive counterpart in qint64, so it cannot be built as a positive
    // value and then negated. The last row is an Arabic-Indic three, a digit in Unicode but not in
    // ASCII.
    const std::vector<IntegerCase> cases = {
        {QStringLiteral("0"), 0},
        {QStringLiteral("+12"), 12},
        {QStringLiteral("-12"), -12},
        {QStringLiteral("007"), 7},
        {QStringLiteral("9223372036854775807"), std::numeric_limits<qint64>::max()},
        {QStringLiteral("-9223372036854775808"), std::numeric_limits<qint64>::min()},
        {QStringLiteral("9223372036854775808"), std::nullopt},
        {QStringLiteral("-9223372036854775809"), std::nullopt},
        {QStringLiteral(""), std::nullopt},
        {QStringLiteral("+"), std::nullopt},
        {QStringLiteral("-"), std::nullopt},
        {QStringLiteral("+-1"), std::nullopt},
        {QStringLiteral(" 1"), std::nullopt},
        {QStringLiteral("1 "), std::nullopt},
        {QStringLiteral("1e3"), std::nullopt},
        {QStringLiteral("0x10"), std::nullopt},
        {QString::fromUtf8("\xd9\xa3"), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readDecimalInteger(c.text), c.expected) << c.text.toStdString();
}

} // namespace
} // namespace tovani::kit
