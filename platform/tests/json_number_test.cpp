/*
 * Checks jsonInt64 against a table: fractions are cut toward zero, and out-of-range numbers and
 * other JSON types give nullopt.
 */
#include <gtest/gtest.h>

#include "platform/runtime/json_number.h"

using tovani::platform::jsonInt64;

// -2^63 is the smallest qint64 and is read, but 2^63 is one past the largest and is refused.
TEST(JsonInt64, ReadsNumbersInRangeAndRefusesTheRest) {
    const struct {
        QJsonValue value;
        std::optional<qint64> expected;
    } cases[] = {
        {QJsonValue(42), 42},
        {QJsonValue(-7.9), -7},
        {QJsonValue(9.5), 9},
        {QJsonValue(1e300), std::nullopt},
        {QJsonValue(-1e300), std::nullopt},
        {QJsonValue(9223372036854775808.0), std::nullopt},
        {QJsonValue(-9223372036854775808.0), std::numeric_limits<qint64>::min()},
        {QJsonValue(QStringLiteral("5")), std::nullopt},
        {QJsonValue(true), std::nullopt},
        {QJsonValue(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonInt64(c.value), c.expected) << c.value.toDouble();
    }
}
