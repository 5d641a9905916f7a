/*
 * Checks two text rules, the flag chosen for a place code and the shortened title of a device
 * without a name, with strings whose UTF-16 length differs from the number of characters seen.
 * Both tables share the same sample strings, so a rule that counted code units or code points
 * would give a wrong result in several rows.
 */
#include <gtest/gtest.h>

#include "app/ui/devices/device_rules.h"
#include "app/ui/style/formatters.h"

namespace tovani::ui {
namespace {

// The rules that count characters count what a reader sees as one: a flag,
// a family joined by zero-width joiners and a letter with its combining
// marks are one character each, whatever their UTF-16 length.
TEST(CharacterCount, FlagRuleAndDeviceTitleCountUserPerceivedCharacters) {
    const QString globe = QStringLiteral("\U0001F310");
    // The regional indicators for D and E, each a surrogate pair: one visible character in four
    // UTF-16 units.
    const QString germany = QStringLiteral("\U0001F1E9\U0001F1EA");
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString eAcute = QStringLiteral("e\u0301");
    const QString ellipsis = QStringLiteral("\u2026");

    struct FlagRow {
        const char* what;
        QString code;
        // Empty: the flag of the code's upper-cased scalars.
        QString flag;
    };
    for (const auto& row : {
             FlagRow{"two letters", QStringLiteral("de"), germany},
             FlagRow{"one flag, four UTF-16 units", germany, globe},
             FlagRow{"one family, eight UTF-16 units", family, globe},
             FlagRow{"a letter and its mark, then a letter", QStringLiteral("A\u0308T"), {}},
             FlagRow{"a letter with two marks", QStringLiteral("a\u0301\u0302"), globe},
             FlagRow{"a flag and a letter", germany + QStringLiteral("X"), {}},
             FlagRow{"three letters", QStringLiteral("DEU"), globe},
         }) {
        // Two visible characters give a flag built from the upper-cased code, and the other rows
        // name their result, mostly the globe.
        const QString expected =
            row.flag.isEmpty() ? flagEmoji(row.code.toUpper()).join(QString()) : row.flag;
        EXPECT_EQ(placeFlag(row.code), expected) << row.what;
        if (row.flag.isEmpty()) {
            // The expected value comes from flagEmoji itself, so this makes sure that the row did
            // not simply end in the fallback.
            EXPECT_NE(placeFlag(row.code), globe) << row.what;
        }
    }

    struct TitleRow {
        const char* what;
        QString id;
        QString title;
    };
    // Eight characters are kept. In the surrogate pair row the flag is the eighth, after seven
    // letters: a cut after eight UTF-16 units would leave half of its first pair. The ellipsis is
    // added even to an id of three characters.
    for (const auto& row : {
             TitleRow{"flags", germany.repeated(9), germany.repeated(8) + ellipsis},
             TitleRow{"families", family.repeated(9), family.repeated(8) + ellipsis},
             TitleRow{"marked letters", eAcute.repeated(9), eAcute.repeated(8) + ellipsis},
             TitleRow{"a surrogate pair at the cut", QStringLiteral("abcdefg") + germany + "h",
                      QStringLiteral("abcdefg") + germany + ellipsis},
             TitleRow{"shorter than eight", family + eAcute + germany,
                      family + eAcute + germany + ellipsis},
             TitleRow{"plain", QStringLiteral("0123456789abcdef"),
                      QStringLiteral("01234567") + ellipsis},
         }) {
        // The empty name is what makes the title come from the id.
        EXPECT_EQ(deviceRowTitle(row.id, QString()), row.title) << row.what;
    }
}

} // namespace
} // namespace tovani::ui
