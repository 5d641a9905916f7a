/*
 * Checks the JSON text that JSONValue writes: which characters it escapes, how it lays out objects
 * and arrays, and when two values are equal. Most expectations are exact UTF-8 strings, so added
 * spaces, reordered keys or other escapes would fail them.
 */
#include "kit/route/json_value.h"

#include <gtest/gtest.h>

namespace tovani::kit {
namespace {

struct EscapeCase {
    std::string text;
    std::string expected;
};

TEST(JSONValue, EscapesOnlyControlCharactersQuotesAndBackslashes) {
    // The null character needs a std::string with an explicit length, or the text would end before
    // it. Where a letter from a to f follows a hex escape, the literal is split, since "\x1fabc"
    // would be read as one longer escape.
    const std::vector<EscapeCase> cases = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"\t\n\"\\\x01", R"("\t\n\"\\\u0001")"},
        {"\b\f\r", R"("\b\f\r")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x1f\x0b", R"("\u001f\u000b")"},
        {"\x7f", "\"\x7f\""},
        {"a/b", R"("a/b")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"'<>&", R"("'<>&")"},
        // Long texts: an escape in the first eight bytes, after them, and in the tail.
        {"\x1f"
         "abcdefghijk",
         R"("\u001fabcdefghijk")"},
        {"0123456789\"abcdef", R"("0123456789\"abcdef")"},
        {"abcdefgh\\", R"("abcdefgh\\")"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n",
         "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\\n\""},
        {"abcdefghijklmnopqrstuvwx", R"("abcdefghijklmnopqrstuvwx")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSONValue(c.text).utf8Text(), c.expected) << c.text;
        // Keys follow the same rule.
        EXPECT_EQ(JSONValue(JSONValue::Object{{c.text, 1}}).utf8Text(), "{" + c.expected + ":1}");
    }
}

TEST(JSONValue, ConvertsQtTextToUtf8) {
    EXPECT_EQ(JSONValue(QString::fromUtf8("\xc3\xa9\t")).utf8Text(), "\"\xc3\xa9\\t\"");
    // The prefix is put in front of the converted text as it stands, outside any JSON quoting.
    EXPECT_EQ(toUtf8String(QString::fromUtf8("\xc3\xa9x"), "domain:"), "domain:\xc3\xa9x");
    EXPECT_EQ(toUtf8String(QStringLiteral("plain"), "full:"), "full:plain");
    EXPECT_EQ(JSONValue(QString::fromUtf8("\xc3\xa9\t")).text(),
              QString::fromUtf8("\"\xc3\xa9\\t\""));
}

struct WriteCase {
    JSONValue value;
    std::string expected;
};

TEST(JSONValue, WritesCompactlyInStoredOrder) {
    // An object acts as a list of pairs: "b" stays before "a", and a repeated key is written twice
    // rather than merged.
    const std::vector<WriteCase> cases = {
        {JSONValue::Object{{"b", 1}, {"a", true}}, R"({"b":1,"a":true})"},
        {JSONValue::Object{{"a", 1}, {"a", 2}}, R"({"a":1,"a":2})"},
        {JSONValue::Object{{"k", JSONValue::Array{}}}, R"({"k":[]})"},
        {JSONValue::Object{}, "{}"},
        {JSONValue::Array{}, "[]"},
        {JSONValue::Array{1, "1", false, JSONValue::Array{JSONValue::Object{}}},
         R"([1,"1",false,[{}]])"},
        {0, "0"},
        {-42, "-42"},
        {qint64(9223372036854775807LL), "9223372036854775807"},
        {std::numeric_limits<qint64>::min(), "-9223372036854775808"},
        {true, "true"},
        {false, "false"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.utf8Text(), c.expected);
}

TEST(JSONValue, TextArraysWriteLikeArraysOfTexts) {
    struct Case {
        QStringList texts;
        std::string_view prefix;
    };
    // An empty list and a list with one empty text must differ, as [] and [""]. The other rows mix
    // empty texts, escapes and non-ASCII letters with a prefix.
    const std::vector<Case> cases{
        {{}, ""},
        {{""}, ""},
        {{"", "", "a"}, ""},
        {{"example.org", "b\"c\\d", "tab\there", "grüße.de", "日本.jp"}, "domain:"},
        {{"", "x"}, "full:"},
    };
    for (const auto& c : cases) {
        JSONValue::Array elements;
        // Builds the same array the slow way, one element at a time, as the reference for texts().
        for (const QString& text : c.texts)
            elements.emplace_back(toUtf8String(text, c.prefix));
        EXPECT_EQ(JSONValue::texts(c.texts, c.prefix).utf8Text(), JSONValue(elements).utf8Text())
            << c.texts.join(u'|').toStdString();
    }
}

TEST(JSONValue, WriteAppendsToTheBuffer) {
    std::string buffer = "prefix:";
    // write() must keep what the buffer already holds, so nested values can share one buffer.
    JSONValue(JSONValue::Array{1, 2}).write(buffer);
    EXPECT_EQ(buffer, "prefix:[1,2]");
}

TEST(JSONValue, EqualityComparesTexts) {
    EXPECT_EQ(JSONValue(JSONValue::Object{{"a", JSONValue::Array{1, "x"}}}),
              JSONValue(JSONValue::Object{{"a", JSONValue::Array{1, "x"}}}));
    // Key order counts in a comparison, so the same pairs in another order are unequal.
    EXPECT_NE(JSONValue(JSONValue::Object{{"a", 1}, {"b", 2}}),
              JSONValue(JSONValue::Object{{"b", 2}, {"a", 1}}));
    // A number or boolean is not equal to the text that spells it, since only the text is written
    // in quotes.
    EXPECT_NE(JSONValue(1), JSONValue("1"));
    EXPECT_NE(JSONValue(true), JSONValue("true"));
    // A precomposed and a decomposed accented letter are the same text.
    EXPECT_EQ(JSONValue("\xc3\xa9"), JSONValue("e\xcc\x81"));
    EXPECT_NE(JSONValue("\xc3\xa9"), JSONValue("e"));
}

} // namespace
} // namespace tovani::kit
