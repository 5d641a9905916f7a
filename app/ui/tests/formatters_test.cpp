/*
 * Checks the text made for rates, durations and country flags against fixed expectations. One pair
 * of tables holds the rate and duration rows, and the same pass over them runs under the default
 * locale and again under a German one, so a formatter that picks up the user's decimal comma fails
 * the second run. The flag tests work on code points and need no locale.
 */
#include <QLocale>
#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <string>

#include "app/ui/style/formatters.h"

namespace tovani::ui {
namespace {

struct MbpsCase {
    double bytesPerSecond;
    std::string text;
};
struct DurationCase {
    double seconds;
    const char* text;
};

// Bytes per second become megabits: 125'000 * 8 / 1'000'000 is 1.0. The decimal is dropped from 10
// upwards, judged before rounding, so 1'249'999 (9.999992) still reads "10.0" while 1'250'000
// reads "10".
const MbpsCase mbpsCases[] = {
    {0, "0.0"},
    {125'000, "1.0"},
    {1'249'999, "10.0"},
    {1'250'000, "10"},
    {12'345'678, "99"},
    {-125'000, "-1.0"},
    {std::numeric_limits<double>::quiet_NaN(), "nan"},
    // Exact ties go to the even digit, as printf rounds them.
    {31'250, "0.2"},
    {93'750, "0.8"},
    {1'312'500, "10"},
    {1'437'500, "12"},
    // 0.35 is stored just below itself.
    {43'750, "0.3"},
    // A negative zero, or a rate that rounds to zero from below, keeps its sign.
    {-0.0, "-0.0"},
    {-1, "-0.0"},
    {std::numeric_limits<double>::infinity(), "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf"},
};
const DurationCase durationCases[] = {
    {-5, "00:00"},     {0, "00:00"},         {59.9, "00:59"},        {3599.99, "59:59"},
    {3600, "1:00:00"}, {90'061, "25:01:01"}, {360'000, "100:00:00"},
};

void expectTables() {
    for (const auto& row : mbpsCases) {
        EXPECT_EQ(formatMbps(row.bytesPerSecond), QString::fromStdString(row.text))
            << row.bytesPerSecond;
    }
    for (const auto& row : durationCases) {
        EXPECT_EQ(formatDuration(row.seconds), QString::fromLatin1(row.text)) << row.seconds;
    }
}

TEST(Formatters, RatesAndDurations) {
    expectTables();
}

// A German desktop writes 1,0; the figures keep their full stop.
TEST(Formatters, GermanLocaleKeepsTheFullStop) {
    // A default-constructed QLocale copies the current default, which is put back at the end.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Copied into a string, because the next setlocale call may overwrite the buffer behind the
    // returned pointer.
    const std::string cLocale = std::setlocale(LC_NUMERIC, nullptr);
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    expectTables();
    std::setlocale(LC_NUMERIC, cLocale.c_str());
    QLocale::setDefault(saved);
}

TEST(Formatters, FlagEmojiMovesEachCharacterToItsIndicator) {
    EXPECT_EQ(flagEmoji(QStringLiteral("DE")),
              (QStringList{QStringLiteral("\U0001F1E9"), QStringLiteral("\U0001F1EA")}));
    EXPECT_TRUE(flagEmoji(QString()).isEmpty());
    // The shift is fixed, not limited to capitals: 'a' lies 0x20 above 'A', so it lands at U+1F1E6
    // + 0x20 = U+1F206.
    EXPECT_EQ(flagEmoji(QStringLiteral("a")), QStringList{QStringLiteral("\U0001F206")});
    EXPECT_EQ(flagEmoji(QStringLiteral("ABC")).size(), 3);
    // Beyond Unicode once moved: skipped.
    EXPECT_TRUE(flagEmoji(QStringLiteral("\U0010FFFF")).isEmpty());
}

TEST(Formatters, PlaceFlagUpperCasesTwoLetterCodesElseTheGlobe) {
    const QString globe = QStringLiteral("\U0001F310");
    EXPECT_EQ(placeFlag(QStringLiteral("de")), QStringLiteral("\U0001F1E9\U0001F1EA"));
    EXPECT_EQ(placeFlag(QString()), globe);
    EXPECT_EQ(placeFlag(QStringLiteral("D")), globe);
    EXPECT_EQ(placeFlag(QStringLiteral("DEU")), globe);
}

} // namespace
} // namespace tovani::ui
