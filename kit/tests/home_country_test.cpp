/*
 * Checks the three HomeCountry functions with one table each: normalize, which gives an upper-case
 * code or an empty text, topLevelDomain, which gives a lower-case domain or nullopt, and resolve,
 * which chooses between two codes.
 */
#include "kit/api/answers/home_country.h"

#include <gtest/gtest.h>

namespace tovani::kit {
namespace {

struct NormalizeCase {
    QString input;
    QString expected;
};

TEST(HomeCountry, NormalizeRefusesCodesThatNameNoCountry) {
    // The single letter ß becomes "SS" in upper case and is accepted, so the length has to be
    // checked after the case change. "XX" is kept, while "EU", "UN" and "ZZ" are refused.
    const std::vector<NormalizeCase> cases = {
        {QStringLiteral(" de\n"), QStringLiteral("DE")},
        {QStringLiteral("xx"), QStringLiteral("XX")},
        {QString::fromUtf8("\xc3\x9f"), QStringLiteral("SS")},
        {QStringLiteral("DEU"), QString()},
        {QStringLiteral("D"), QString()},
        {QStringLiteral("1D"), QString()},
        {QStringLiteral(""), QString()},
        {QString(), QString()},
        {QStringLiteral("eu"), QString()},
        {QStringLiteral("UN"), QString()},
        {QStringLiteral("zz"), QString()},
        {QStringLiteral("UM"), QString()},
        {QStringLiteral("AC"), QString()},
    };
    // QString treats a null and an empty text as equal, so these rows do not tell the two apart.
    for (const auto& c : cases)
        EXPECT_EQ(HomeCountry::normalize(c.input), c.expected) << c.input.toStdString();
}

struct DomainCase {
    QString input;
    std::optional<QString> expected;
};

TEST(HomeCountry, TopLevelDomain) {
    // "io", "tv" and "me" give no domain here, so nullopt must not be read as an invalid code.
    const std::vector<DomainCase> cases = {
        {QStringLiteral("gb"), QStringLiteral("uk")},
        {QStringLiteral("GB"), QStringLiteral("uk")},
        {QStringLiteral("fr"), QStringLiteral("fr")},
        {QStringLiteral(" DE "), QStringLiteral("de")},
        {QStringLiteral("io"), std::nullopt},
        {QStringLiteral("tv"), std::nullopt},
        {QStringLiteral("me"), std::nullopt},
        {QStringLiteral("AQ"), std::nullopt},
        {QStringLiteral("AI"), std::nullopt},
        {QStringLiteral("EU"), std::nullopt},
        {QStringLiteral("France"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HomeCountry::topLevelDomain(c.input), c.expected) << c.input.toStdString();
}

struct ResolveCase {
    QString text;
    QString fallback;
    QString expected;
};

TEST(HomeCountry, ResolveFallsBackOnlyWhenTheFirstIsUnacceptable) {
    // The fallback is normalized too: " it" gives "IT", and two refused codes give an empty text.
    const std::vector<ResolveCase> cases = {
        {QStringLiteral("XX"), QStringLiteral("fr"), QStringLiteral("XX")},
        {QStringLiteral("EU"), QStringLiteral("fr"), QStringLiteral("FR")},
        {QString(), QStringLiteral(" it"), QStringLiteral("IT")},
        {QStringLiteral("EU"), QStringLiteral("UN"), QString()},
        {QString(), QString(), QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HomeCountry::resolve(c.text, c.fallback), c.expected) << c.text.toStdString();
}

} // namespace
} // namespace tovani::kit
