/*
 * Covers helpers used when calling the API: reading a Retry-After value, deciding whether a status
 * deserves another try, making idempotency keys and choosing the locale. The tables put each input
 * beside its expected result, and a failing row prints its input. The current time is passed into
 * the Retry-After parser, so the date rows do not depend on the machine's clock.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include "kit/api/api_helpers.h"

using namespace tovani::kit;

namespace {

// A number counts as seconds and a date as its distance from now: 04:01:00 PST is 12:01:00 UTC,
// which gives 60. Negative numbers and past dates give 0, not a missing value. Spaces and tabs
// around a number are dropped, but a line feed makes the value unreadable. A date needs a known
// zone and the right weekday; 4 March 2026 is a Wednesday, so the Thu row fails.
TEST(ParseRetryAfterTest, ReadsSecondsOrAnHttpDate) {
    const QDateTime now = QDateTime(QDate(2026, 3, 4), QTime(12, 0, 0), Qt::UTC);
    struct Case {
        std::optional<QString> value;
        std::optional<double> expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {"120", 120},
        {"  \t120\t ", 120},
        {"1.5", 1.5},
        {".5", 0.5},
        {"+7", 7},
        {"1e2", 100},
        {"-5", 0},
        {"-0", 0},
        {"0", 0},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"\n120", std::nullopt},
        {"120\n", std::nullopt},
        {"soon", std::nullopt},
        {"12 seconds", std::nullopt},
        {"0x10", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e999", std::nullopt},
        {"Wed, 04 Mar 2026 12:02:00 GMT", 120},
        {"Wed, 04 Mar 2026 12:00:30 UTC", 30},
        {"Wed, 04 Mar 2026 04:01:00 PST", 60},
        {"Wed, 04 Mar 2026 13:00:10 +0100", 10},
        {"Wed, 04 Mar 2026 11:59:00 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
        {"Thu, 04 Mar 2026 12:02:00 GMT", std::nullopt},
        {"Wed, 04 Mar 2026 12:02:00 XYZ", std::nullopt},
        {"Wed, 04 Mar 2026 12:02:00", std::nullopt},
        {"2026-03-04T12:02:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        HeaderFields headers{{"content-type", "text/plain"}};
        // A row without a value leaves the header out, which is a different case from an empty
        // header.
        if (c.value) {
            headers.insert("retry-after", *c.value);
        }
        EXPECT_EQ(parseRetryAfter(headers, now), c.expected)
            << c.value.value_or("<missing>").toStdString();
    }
}

TEST(IsRetryableStatusTest, NoAnswerTooManyRequestsAndServerErrors) {
    for (int status : {-1, 429, 500, 502, 503, 599, 700}) {
        EXPECT_TRUE(isRetryableStatus(status)) << status;
    }
    for (int status : {0, 200, 202, 301, 400, 401, 404, 409, 428, 430, 499}) {
        EXPECT_FALSE(isRetryableStatus(status)) << status;
    }
}

TEST(MakeIdempotencyKeyTest, TwentyFourUrlSafeCharactersEachTimeNew) {
    static const QRegularExpression urlSafe(QStringLiteral("^[A-Za-z0-9_-]{24}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const auto key = makeIdempotencyKey();
        ASSERT_TRUE(key.has_value());
        EXPECT_TRUE(urlSafe.match(*key).hasMatch()) << key->toStdString();
        seen.insert(*key);
    }
    // Equal keys would collapse in the set, so the full size shows that none was repeated.
    EXPECT_EQ(seen.size(), 200);
}

// The cut goes by characters and not by meaning: "fil" becomes "fi", the case is kept, and a
// shorter text stays whole. An empty list gives "en".
TEST(RequestLocaleTest, FirstTwoCharactersOfTheFirstLanguage) {
    struct Case {
        QStringList languages;
        QString expected;
    };
    const std::vector<Case> cases{
        {{}, "en"},          {{"pt-BR", "en-US"}, "pt"},
        {{"zh-Hans"}, "zh"}, {{"DE-de"}, "DE"},
        {{"fil"}, "fi"},     {{"x"}, "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(requestLocale(c.languages), c.expected) << c.languages.join(',').toStdString();
    }
    EXPECT_EQ(requestLocale(), requestLocale(preferredLanguages()));
    EXPECT_FALSE(preferredLanguages().contains("C"));
}

} // namespace
