/*
 * Measures the app's colours against the contrast minimums of WCAG AA. The first test pins the
 * ratio function to known values, and the others rely on it. The large table pairs a foreground
 * with a background, each a function of the palette, so that one row serves both schemes and
 * derived colours, such as a faded button or a dimmed window, are worked out anew in each. The
 * palette is one shared object: the tests that switch its scheme note the old one first and put it
 * back at the end.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/ui/style/palette.h"

namespace tovani::ui {
namespace {

// Known ratios: the ends of the scale and the grey that just passes for text.
TEST(Contrast, RatioFollowsTheWcagFormula) {
    // White has luminance 1 and black 0, which gives (1 + 0.05) / (0 + 0.05) = 21; the order of
    // the two colours makes no difference.
    EXPECT_DOUBLE_EQ(Palette::contrastRatio(Qt::white, Qt::black), 21.0);
    EXPECT_DOUBLE_EQ(Palette::contrastRatio(Qt::black, Qt::white), 21.0);
    EXPECT_DOUBLE_EQ(Palette::contrastRatio(QColor(0x12, 0x34, 0x56), QColor(0x12, 0x34, 0x56)),
                     1.0);
    // This grey has a luminance of about 0.181, so white stands out by 1.05 / 0.231, or 4.54, just
    // over the 4.5 for text.
    EXPECT_NEAR(Palette::contrastRatio(QColor(0x76, 0x76, 0x76), Qt::white), 4.54, 0.01);
    // Too pale under white even for large text, which needs 3.
    EXPECT_NEAR(Palette::contrastRatio(QColor(0x95, 0xA3, 0xB2), Qt::white), 2.57, 0.01);
}

// Text needs 4.5:1; large text (from 24 px, or 18.7 px bold), icons and the
// edges that make out a control need 3:1.
constexpr double kText = 4.5;
// Applies to the rows for symbols, edges, focus rings, status dots and the bold status title.
constexpr double kLarge = 3.0;

// Every colour pair the views draw, in both schemes. A label on a filled
// button takes the palette's onColor of its fill.
TEST(Contrast, EveryPairTheViewsUseMeetsWcagAaInBothSchemes) {
    using Colour = std::function<QColor(const Palette&)>;
    // Pointers to the palette's getters, not colours: the value is read when a row is checked,
    // after the scheme has been set.
    const Colour window = &Palette::windowBackground;
    const Colour panel = &Palette::panelBackground;
    const Colour neutral = &Palette::neutralLight;
    // Takes the fill as a function too, so the label and the fill it is measured on come from the
    // same scheme.
    const auto on = [](Colour fill) {
        return [fill](const Palette& p) {
            return p.onColor(fill(p));
        };
    };
    // A disabled filled button: its tint faded over what lies under it, and its label.
    const auto faded = [](Colour tint, Colour under) {
        // Contrast needs opaque colours, so the see-through tint is blended with what lies below
        // it, channel by channel. With an opacity of 0.25, for example, a red of 0.8 over 0.4
        // would give 0.25 * 0.8 + 0.75 * 0.4 = 0.5.
        return [tint, under](const Palette& p) {
            const QColor top = tint(p);
            const QColor bottom = under(p);
            const float a = Palette::kDisabledFillOpacity;
            return QColor::fromRgbF(a * top.redF() + (1 - a) * bottom.redF(),
                                    a * top.greenF() + (1 - a) * bottom.greenF(),
                                    a * top.blueF() + (1 - a) * bottom.blueF());
        };
    };
    // What lies under a sheet or an alert, darkened by its scrim.
    const auto dimmed = [](Colour under) {
        return [under](const Palette& p) {
            return Palette::dimmed(under(p));
        };
    };
    // The label is asked for by the plain tint, while the background in the same row is the faded
    // one, since that is what the reader sees behind it.
    const auto onDisabled = [](Colour tint) {
        return [tint](const Palette& p) {
            return p.onDisabledColor(tint(p));
        };
    };
    // A new colour pair in a view needs a row here, as the test knows only the pairs listed. The
    // description is what a failure prints, together with the scheme and both colours.
    const struct {
        const char* what;
        Colour foreground;
        Colour background;
        double minimum;
    } rows[] = {
        {"titles and body text in the windows", &Palette::ink, window, kText},
        {"text on cards, the tray panel, sheets, alerts, hints", &Palette::ink, panel, kText},
        {"selected settings tab, connect button caption", &Palette::ink, neutral, kText},
        {"subtitles, captions, footer links in the windows", &Palette::dim, window, kText},
        {"panel subtitle, stats and footer; placeholders", &Palette::dim, panel, kText},
        {"statistics captions, symbols and dashes while not connected", &Palette::dim, window,
         kText},
        {"secondary text on the neutral fill", &Palette::dim, neutral, kText},
        {"errors under a field", &Palette::danger, window, kText},
        {"delete account, inactive device", &Palette::danger, panel, kText},
        {"this device, about link", &Palette::mintDark, panel, kText},
        {"sign-in resend", &Palette::mintDark, window, kText},
        {"selected tab symbol", &Palette::mintDark, neutral, kLarge},
        {"text buttons and links on a card", &Palette::link, panel, kText},
        {"text buttons and links in a window", &Palette::link, window, kText},
        {"primary button label", on(&Palette::mint), &Palette::mint, kText},
        {"destructive button label", on(&Palette::danger), &Palette::danger, kText},
        {"disabled primary button label in a window", onDisabled(&Palette::mint),
         faded(&Palette::mint, window), kText},
        {"disabled primary button label on a card", onDisabled(&Palette::mint),
         faded(&Palette::mint, panel), kText},
        {"disabled destructive button label", onDisabled(&Palette::danger),
         faded(&Palette::danger, window), kText},
        {"tray Disconnect label", on(&Palette::dim), &Palette::dim, kText},
        {"connect button caption, gradient top", on(&Palette::mintGradientTop),
         &Palette::mintGradientTop, kText},
        {"connect button caption, gradient bottom", on(&Palette::mintGradientBottom),
         &Palette::mintGradientBottom, kText},
        {"field and secondary button edge on a card", &Palette::controlBorder, panel, kLarge},
        {"field edge in a window", &Palette::controlBorder, window, kLarge},
        {"switch edge, off", &Palette::controlBorder, neutral, kLarge},
        {"switch on, focused field, current page dot on a card", &Palette::mint, panel, kLarge},
        {"switch on, focused field, current page dot in a window", &Palette::mint, window, kLarge},
        {"keyboard focus ring on a card, the tray panel, an alert", &Palette::focusRing, panel,
         kLarge},
        {"keyboard focus ring in a window", &Palette::focusRing, window, kLarge},
        {"keyboard focus ring by a chosen tab", &Palette::focusRing, neutral, kLarge},
        {"status title while unprotected (22 px bold)", &Palette::danger, window, kLarge},
        {"settings symbol in the window", &Palette::dim, window, kLarge},
        {"tray panel status dot while connecting", &Palette::amber, panel, kLarge},
        {"approval banner edge in the window", &Palette::amber, window, kLarge},
        {"sheet and alert edge on the dimmed window", &Palette::sheetEdge, dimmed(window), kLarge},
        {"sheet and alert edge on the dimmed sky tint", &Palette::sheetEdge,
         dimmed(&Palette::windowGradientTop), kLarge},
        {"settings alert and device removal edge on a dimmed card", &Palette::sheetEdge,
         dimmed(panel), kLarge},
    };
    auto& palette = Palette::shared();
    const bool wasDark = palette.dark();
    for (const bool dark : {false, true}) {
        palette.setDark(dark);
        for (const auto& row : rows) {
            // Read only now, after setDark: colours taken before the loop would measure one scheme
            // twice.
            const QColor foreground = row.foreground(palette);
            const QColor background = row.background(palette);
            // An expectation rather than an assertion, so one run reports all pairs that fall
            // short and still reaches the line that restores the scheme.
            EXPECT_GE(Palette::contrastRatio(foreground, background), row.minimum)
                << row.what << (dark ? " (dark): " : " (light): ") << qPrintable(foreground.name())
                << " on " << qPrintable(background.name());
        }
    }
    // The palette outlives this test, and later ones in the same process would otherwise start in
    // the dark scheme.
    palette.setDark(wasDark);
}

// The tray icon's menu draws with the app's colours, in the scheme the app
// shows, so its items read on its background.
TEST(Contrast, TheWidgetPaletteFollowsTheScheme) {
    auto& palette = Palette::shared();
    const bool wasDark = palette.dark();
    for (const bool dark : {false, true}) {
        palette.setDark(dark);
        // Fetched again in each round, because a QPalette is a value and does not change with the
        // scheme.
        const QPalette widgets = palette.widgetPalette();
        EXPECT_EQ(widgets.color(QPalette::Window), palette.panelBackground()) << dark;
        // Ties the background to the scheme itself: it must be dark exactly when the scheme is,
        // which equal colours alone would not show.
        EXPECT_EQ(widgets.color(QPalette::Window).lightnessF() < 0.5, dark);
        const struct {
            const char* what;
            QPalette::ColorGroup group;
            QPalette::ColorRole foreground;
            QPalette::ColorRole background;
        } rows[] = {
            {"item", QPalette::Active, QPalette::WindowText, QPalette::Window},
            {"item text", QPalette::Active, QPalette::Text, QPalette::Base},
            {"chosen item", QPalette::Active, QPalette::HighlightedText, QPalette::Highlight},
            {"disabled item", QPalette::Disabled, QPalette::Text, QPalette::Window},
            {"disabled window text", QPalette::Disabled, QPalette::WindowText, QPalette::Window},
        };
        // Disabled entries are held to the full 4.5 as well, although WCAG exempts inactive
        // controls.
        for (const auto& row : rows) {
            EXPECT_GE(Palette::contrastRatio(widgets.color(row.group, row.foreground),
                                             widgets.color(row.group, row.background)),
                      kText)
                << row.what << (dark ? " (dark)" : " (light)");
        }
    }
    palette.setDark(wasDark);
}

// The tray's Disconnect was white on the dark scheme's dim (2.6:1).
TEST(Contrast, ALabelTakesWhiteOrDeepInkByItsFill) {
    auto& palette = Palette::shared();
    // White reaches only 2.57 on this fill, while the deep ink reaches about 6.2.
    EXPECT_EQ(palette.onColor(QColor(0x95, 0xA3, 0xB2)), QColor(0x17, 0x23, 0x30));
    // Here it is the other way round: white gives about 5.2 and the deep ink only about 3.1.
    EXPECT_EQ(palette.onColor(QColor(0x61, 0x6E, 0x7D)), QColor(Qt::white));
    EXPECT_EQ(palette.onColor(Qt::black), QColor(Qt::white));
    EXPECT_EQ(palette.onColor(Qt::white), QColor(0x17, 0x23, 0x30));
}

} // namespace
} // namespace tovani::ui
