/*
 * Checks two helpers for country codes. One tells whether a text holds anything other than A to Z;
 * the other trims and upper-cases its input and returns it only if exactly two such letters
 * remain.
 */
#include "kit/text/country_code.h"

#include <gtest/gtest.h>

namespace tovani::kit {
namespace {

struct UppercaseCase {
    const char* text;
    bool expected;
};

TEST(ContainsNonUppercaseLetter, JudgesEveryCharacter) {
    // Nothing offends in an empty text, so callers must check the length themselves. "@" and "["
    // are the neighbours of A and Z in ASCII and catch a range that is off by one.
    const std::vector<UppercaseCase> cases = {
        {"", false},
        {"DE", false},
        {"ABCXYZ", false},
        {"De", true},
        {"D1", true},
        {"D\xc3\x89", true},
        {"D E", true},
        {"@[", true},
        {"\xf0\x9f\x87\xa9", true}, // a scalar outside the basic plane
    };
    for (const auto& c : cases)
        EXPECT_EQ(containsNonUppercaseLetter(QString::fromUtf8(c.text)), c.expected) << c.text;
}

struct NormalizeCase {
    QString input;
    QString expected;
};

TEST(ExitCountryCodeNormalize, KeepsOnlyTwoCapitalLetters) {
    // Upper-casing comes before the length check, so a single sharp s passes as two letters.
    // Trimming also removes the no-break space and the line separator, but a space inside stays
    // and fails the code.
    const std::vector<NormalizeCase> cases = {
        {QStringLiteral(" de\n"), QStringLiteral("DE")},
        {QStringLiteral("\t fR \r\n"), QStringLiteral("FR")},
        {QStringLiteral("GB"), QStringLiteral("GB")},
        {QString::fromUtf8("\xc3\x9f"), QStringLiteral("SS")}, // sharp s upper-cases to SS
        {QString::fromUtf8("\xc2\xa0"
                           "it\xe2\x80\xa8"),
         QStringLiteral("IT")},
        {QStringLiteral("DEU"), QString()},
        {QStringLiteral("D"), QString()},
        {QStringLiteral("D1"), QString()},
        {QStringLiteral("D E"), QString()},
        {QString::fromUtf8("\xc3\x89"
                           "1"),
         QString()},
        {QString::fromUtf8("\xc3\xa9"
                           "s"),
         QString()},
        {QStringLiteral(""), QString()},
        {QString(), QString()},
    };
    for (const auto& c : cases) {
        // QString compares null and empty as equal, so either may come back for a refused input.
        EXPECT_EQ(ExitCountryCode::normalize(c.input), c.expected) << c.input.toStdString();
    }
}

} // namespace
} // namespace tovani::kit
