/*
 * Pins down how the JSON readers treat values of the wrong type: they give nullopt instead of a
 * default, and each has its own rule for what it converts. Most tests build a value from a JSON
 * fragment with valueOf and pass it to one reader.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <limits>

#include "kit/text/json_reading.h"

using namespace tovani::kit;

namespace {

// The value of key "v" in a JSON object text.
QJsonValue valueOf(const char* json) {
    // Wraps the fragment in an object because parseJSONObject refuses other top-level values. If
    // it does not parse, the test fails and goes on with an undefined value.
    const auto object = parseJSONObject(QByteArray("{\"v\":") + json + "}");
    EXPECT_TRUE(object.has_value()) << json;
    return object ? object->value(u"v") : QJsonValue(QJsonValue::Undefined);
}

TEST(JsonReadingTest, ParseJSONObjectAcceptsOnlyTopLevelObjects) {
    struct Case {
        QByteArray bytes;
        bool isObject;
    };
    // Text after the object makes the whole input invalid, and so does 1e400, which is too large
    // for a double.
    const std::vector<Case> cases{
        {"{}", true},
        {"{\"a\":1}", true},
        {" {\"a\":[1,2]} \n", true},
        {"[]", false},
        {"[{\"a\":1}]", false},
        {"\"text\"", false},
        {"42", false},
        {"null", false},
        {"", false},
        {"{\"a\":", false},
        {"<html></html>", false},
        {"{\"a\":1} trailing", false},
        {"{\"a\":1e400}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseJSONObject(c.bytes).has_value(), c.isObject) << c.bytes.constData();
    }
}

TEST(JsonReadingTest, TextComesOnlyFromStrings) {
    EXPECT_EQ(readText(valueOf("\"abc\"")), QString("abc"));
    EXPECT_EQ(readText(valueOf("\"\"")), QString(""));
    for (const char* json : {"7", "true", "null", "[]", "{}"}) {
        EXPECT_EQ(readText(valueOf(json)), std::nullopt) << json;
    }
    EXPECT_EQ(readText(QJsonObject{}, u"missing"), std::nullopt);
}

TEST(JsonReadingTest, IntegerReadsNumbersAndBooleans) {
    constexpr auto max = std::numeric_limits<qint64>::max();
    constexpr auto min = std::numeric_limits<qint64>::min();
    struct Case {
        const char* json;
        std::optional<qint64> expected;
    };
    // Fractions are cut towards zero, so -2.9 gives -2, and values out of range stop at the limits
    // of qint64. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it must not pass
    // through one.
    const std::vector<Case> cases{
        {"5", 5},
        {"-5", -5},
        {"0", 0},
        {"2.9", 2},
        {"-2.9", -2},
        {"-0.5", 0},
        {"1e3", 1000},
        {"true", 1},
        {"false", 0},
        {"9007199254740993", 9007199254740993},
        {"9223372036854775807", max},
        {"1e300", max},
        {"-1e300", min},
        {"1e19", max},
        {"\"12\"", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readInteger(valueOf(c.json)), c.expected) << c.json;
    }
    EXPECT_EQ(readInteger(QJsonObject{}, u"missing"), std::nullopt);
}

TEST(JsonReadingTest, DoubleReadsOnlyNumbers) {
    EXPECT_EQ(readDouble(valueOf("2.5")), 2.5);
    EXPECT_EQ(readDouble(valueOf("-7")), -7.0);
    EXPECT_EQ(readDouble(valueOf("1e300")), 1e300);
    // Booleans are refused here although readInteger accepts them.
    for (const char* json : {"\"2.5\"", "true", "null", "[]"}) {
        EXPECT_EQ(readDouble(valueOf(json)), std::nullopt) << json;
    }
}

TEST(JsonReadingTest, BooleanReadsBooleansAndZeroOrOne) {
    struct Case {
        const char* json;
        std::optional<bool> expected;
    };
    // The number is compared by value, so 1.0 is true and -0.0 equals 0 and is false. Other
    // numbers are not taken as true.
    const std::vector<Case> cases{
        {"true", true},
        {"false", false},
        {"1", true},
        {"0", false},
        {"1.0", true},
        {"-0.0", false},
        {"2", std::nullopt},
        {"0.5", std::nullopt},
        {"-1", std::nullopt},
        {"\"true\"", std::nullopt},
        {"\"1\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readBool(valueOf(c.json)), c.expected) << c.json;
    }
}

} // namespace
