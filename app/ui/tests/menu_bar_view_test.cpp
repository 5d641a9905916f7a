/*
 * Loads MenuBarView at a width of 300 over a fake model and reads back the text, visibility and
 * enabled state of items found by object name. A table checks the subtitle for combinations of
 * phase and two optional locations, another test takes one live panel through four phases, and the
 * last covers the signed-out panel. State is set before the view is shown or while it is up, so
 * both first values and later updates are covered. Clicks are judged by the model's signals and
 * its list of recorded calls.
 */
#include <QDateTime>
#include <QSignalSpy>

#include "app/ui/style/localized.h"
#include "app/ui/tests/quick_test.h"

namespace tovani::ui::testing {
namespace {

using app_core::Phase;
using kit::GeoInfo;

// Expected texts are written as keys, so a change of wording does not break the tests.
QString text(const char* key) {
    return localized(QString::fromLatin1(key));
}

const QString dot = QStringLiteral(" \u00b7 ");

// The name ends up in the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct PanelCase {
    const char* name;
    Phase phase;
    std::optional<GeoInfo> exitGeo;
    std::optional<GeoInfo> homeGeo;
    QString subtitle;
};

class PanelSubtitle : public QuickTest, public ::testing::WithParamInterface<PanelCase> {};

TEST_P(PanelSubtitle, FollowsThePanelsOwnRule) {
    const auto& row = GetParam();
    model.signIn();
    model.updatePhase(row.phase);
    model.updateExitGeo(row.exitGeo);
    model.updateHomeGeo(row.homeGeo);
    show(QStringLiteral("MenuBarView"), {300, 0});
    EXPECT_EQ(textOf(QStringLiteral("panelStatusSubtitle")), row.subtitle);
}

// The country code gives the flag in either case: "it" and "IT" both become U+1F1EE U+1F1F9, while
// "X" gives the globe. The city wins over the country. With neither, the globe's trailing space
// meets the separator's leading one, so two spaces are expected. Connecting and disconnecting
// expect a single space even where a location is known.
INSTANTIATE_TEST_SUITE_P(
    Table, PanelSubtitle,
    ::testing::Values(
        PanelCase{"exitPlaceAndAddress", Phase::connected,
                  GeoInfo{"9.9.9.9", "Rome", "Italy", "it"}, std::nullopt,
                  QStringLiteral("\U0001F1EE\U0001F1F9 Rome") + dot + QStringLiteral("9.9.9.9")},
        PanelCase{"countryWithoutCity", Phase::connected, GeoInfo{"9.9.9.9", "", "Italy", "IT"},
                  std::nullopt,
                  QStringLiteral("\U0001F1EE\U0001F1F9 Italy") + dot + QStringLiteral("9.9.9.9")},
        PanelCase{"noPlaceAtAll", Phase::connected, GeoInfo{"9.9.9.9", "", "", "X"}, std::nullopt,
                  QStringLiteral("\U0001F310 ") + dot + QStringLiteral("9.9.9.9")},
        PanelCase{"resolving", Phase::connected, std::nullopt, std::nullopt,
                  text("resolvingServer")},
        PanelCase{"homeAddress", Phase::disconnected, std::nullopt,
                  GeoInfo{"5.6.7.8", "Lyon", "France", "FR"},
                  text("petExposedPrefix") + QStringLiteral("5.6.7.8")},
        PanelCase{"disconnectedUnknown", Phase::disconnected, std::nullopt, std::nullopt,
                  QStringLiteral(" ")},
        PanelCase{"connecting", Phase::connecting, GeoInfo{"9.9.9.9", "Rome", "Italy", "IT"},
                  GeoInfo{"5.6.7.8", "Lyon", "France", "FR"}, QStringLiteral(" ")},
        PanelCase{"disconnecting", Phase::disconnecting, std::nullopt,
                  GeoInfo{"5.6.7.8", "Lyon", "France", "FR"}, QStringLiteral(" ")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuickTest, PanelButtonAndStatsByPhase) {
    model.signIn();
    // 125,000 bytes are 1,000,000 bits, hence the "1.0" expected at the end.
    model.updateDownBps(125'000);
    show(QStringLiteral("MenuBarView"), {300, 0});
    struct Row {
        Phase phase;
        const char* title;
        const char* caption;
        bool enabled;
        bool stats;
    };
    for (const auto& row :
         {Row{Phase::disconnected, "bannerUnsafeTitle", "petCtaConnect", true, false},
          Row{Phase::connecting, "petConnecting", "cancel", true, false},
          Row{Phase::connected, "statusProtected", "petCtaDisconnect", true, true},
          Row{Phase::disconnecting, "petDisconnecting", "petDisconnecting", false, false}}) {
        model.updatePhase(row.phase);
        EXPECT_EQ(textOf(QStringLiteral("panelStatusTitle")), text(row.title));
        auto* button = find(QStringLiteral("panelPowerButton"));
        EXPECT_EQ(QuickHarness::text(button), text(row.caption));
        EXPECT_EQ(button->isEnabled(), row.enabled);
        EXPECT_EQ(shown(QStringLiteral("panelStats")), row.stats);
    }
    // The loop ends in disconnecting, so these texts are read while the stats are hidden. No
    // session start was set, hence the dash.
    EXPECT_EQ(textOf(QStringLiteral("panelSpeed")), QStringLiteral("1.0 ") + text("petStatMbps"));
    EXPECT_EQ(textOf(QStringLiteral("panelSessionTime")), QStringLiteral("\u2014"));
}

TEST_F(QuickTest, SignedOutPanelOffersSignInAndKeepsTheFooter) {
    model.updateReady(true);
    show(QStringLiteral("MenuBarView"), {300, 0});
    EXPECT_FALSE(shown(QStringLiteral("panelPowerButton")));
    EXPECT_FALSE(shown(QStringLiteral("panelStats")));
    // A spy records only what is emitted after its construction, so all three come before the
    // clicks.
    QSignalSpy main(&model, &CoreModel::mainWindowRequested);
    QSignalSpy settings(&model, &CoreModel::settingsRequested);
    QSignalSpy quit(&model, &CoreModel::quitRequested);
    ASSERT_TRUE(click(QStringLiteral("panelSignInButton")));
    ASSERT_TRUE(click(QStringLiteral("panelOpenApp")));
    ASSERT_TRUE(click(QStringLiteral("panelSettings")));
    ASSERT_TRUE(click(QStringLiteral("panelQuit")));
    // Both the sign-in button and the open-app button ask for the main window.
    EXPECT_EQ(main.count(), 2);
    EXPECT_EQ(settings.count(), 1);
    EXPECT_EQ(quit.count(), 1);
    settle();
    EXPECT_TRUE(model.calls.isEmpty());
}

} // namespace
} // namespace tovani::ui::testing
