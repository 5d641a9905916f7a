/*
 * Checks the text rules behind the sign-in code field and the device list by calling their free
 * functions directly, with no view, model or server. A case pairs an input with the result it must
 * give, and the tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "app/ui/signin/code_filter.h"
#include "app/ui/devices/device_rules.h"

namespace tovani::ui {
namespace {

// The cut to six counts kept digits, not typed characters: "12 34 56 78" loses its blanks first
// and then the 78.
TEST(CodeFilterTest, KeepsDecimalDigitsAsAsciiAtMostSix) {
    const struct {
        QString typed;
        QString kept;
    } cases[]{
        {QStringLiteral("12a3"), QStringLiteral("123")},
        {QStringLiteral("12 34 56 78"), QStringLiteral("123456")},
        {QStringLiteral("\uff11\uff12\uff13\uff14\uff15\uff16"), QStringLiteral("123456")},
        {QStringLiteral("\u0661\u0662\u0663\u0967\u0968\u0969"), QStringLiteral("123123")},
        // Mathematical bold digits lie outside the basic plane.
        {QStringLiteral("\U0001D7CF\U0001D7D0"), QStringLiteral("12")},
        // Numerals that are not decimal digits carry no digit of a code.
        {QStringLiteral("\u00b2\u00bd\u2167"), QString()},
        {QStringLiteral("-1.5e3"), QStringLiteral("153")},
        {QString(), QString()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filterCode(c.typed), c.kept) << qPrintable(c.typed);
    }
}

// The order of the checks matters: "iPhone mirrored on Mac" holds two known words and must give
// iphone. An empty name still gets an icon.
TEST(DeviceRulesTest, IconByNameFirstMatchWins) {
    const struct {
        const char* name;
        const char* icon;
    } cases[]{
        {"iPhone 15", "iphone"},           {"Pixel android", "smartphone"},
        {"MacBook Air", "laptopcomputer"}, {"iMac", "laptopcomputer"},
        {"Windows PC", "desktopcomputer"}, {"iPhone mirrored on Mac", "iphone"},
        {"", "desktopcomputer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deviceIconName(QString::fromUtf8(c.name)), QString::fromLatin1(c.icon)) << c.name;
    }
}

TEST(DeviceRulesTest, NamelessDevicesAreTitledByTheirId) {
    EXPECT_EQ(deviceRowTitle(QStringLiteral("0123456789abcdef"), QString()),
              QStringLiteral("01234567\u2026"));
    // The ellipsis is added even when the id is shorter than eight characters and nothing was cut
    // off.
    EXPECT_EQ(deviceRowTitle(QStringLiteral("abcde"), QString()), QStringLiteral("abcde\u2026"));
    // A given name comes back unchanged, with its markup neither stripped nor escaped.
    EXPECT_EQ(deviceRowTitle(QStringLiteral("abcde"), QStringLiteral("<b>Lab</b>")),
              QStringLiteral("<b>Lab</b>"));
}

TEST(DeviceRulesTest, CreationDateIsAbbreviatedWithoutTime) {
    const QDate date(2026, 12, 16);
    EXPECT_EQ(deviceCreatedLine(date, QLocale(QLocale::English, QLocale::UnitedStates)),
              QStringLiteral("\u00b7 Dec 16, 2026"));
    EXPECT_TRUE(deviceCreatedLine(date, QLocale(QLocale::German, QLocale::Germany))
                    .contains(QStringLiteral("2026")));
}

} // namespace
} // namespace tovani::ui
