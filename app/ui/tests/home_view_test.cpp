/*
 * Checks what the home screen and the tray panel show and do in each connection phase. A test puts
 * the fixture's model into a state, shows a view by its name, and then reads items by object name
 * or sends clicks and keys. Subtitles and connect controls are covered by parameter tables; the
 * other tests step through several states in one run. Operations the model was asked for are
 * collected in model.calls. They run later than the press that asked for them, so the tests settle
 * before they compare that list.
 */
#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

#include "app/ui/style/localized.h"
#include "app/ui/style/palette.h"
#include "app/ui/tests/quick_test.h"

namespace tovani::ui::testing {
namespace {

using app_core::Phase;
using kit::GeoInfo;

// Expectations go through the same lookup as the interface, so they hold in whatever language the
// test runs. The table rows call this too, while GoogleTest registers the tests and no fixture
// exists yet.
QString text(const char* key) {
    return localized(QString::fromLatin1(key));
}

// Expected in place of a flag when the country code is empty or has three letters.
const QString globe = QStringLiteral("\U0001F310");
// A flag is a pair of regional indicator letters counted from U+1F1E6 for A: D is three further,
// U+1F1E9, and E is four further, U+1F1EA.
const QString germany = QStringLiteral("\U0001F1E9\U0001F1EA");

// One model state and the whole subtitle it must give.
struct SubtitleCase {
    const char* name;
    Phase phase;
    // Wins over the exit location: the row that sets both expects the saved route text.
    bool savedRoute;
    // The place the tunnel comes out at, used by the connected rows. Without a value no location
    // has arrived yet, which must read differently from a known place only in the text, not by
    // leaving the line empty.
    std::optional<GeoInfo> exitGeo;
    // The computer's own place, used by the disconnected rows.
    std::optional<GeoInfo> homeGeo;
    // Compared in full, prefix and flag included, so a changed space fails the row.
    QString subtitle;
};

class HomeSubtitle : public QuickTest, public ::testing::WithParamInterface<SubtitleCase> {};

// The state is complete before the view is shown, so this checks the text the view starts with;
// following later changes is left to the tests below.
TEST_P(HomeSubtitle, FollowsThePhaseAndLocation) {
    const auto& row = GetParam();
    model.signIn();
    model.updatePhase(row.phase);
    model.updateUsingSavedRoute(row.savedRoute);
    model.updateExitGeo(row.exitGeo);
    model.updateHomeGeo(row.homeGeo);
    show(QStringLiteral("RootView"));
    EXPECT_EQ(textOf(QStringLiteral("statusSubtitle")), row.subtitle);
}

// The rows fix an order of choice. Connected, the city is taken first, then the country, and with
// neither the text is "resolvingServer" even though the code "DE" could give a flag. Disconnected,
// the same order ends in "detecting". The "connectedVia" row passes "de" in lower case and must
// get the same flag as "DE".
INSTANTIATE_TEST_SUITE_P(
    Table, HomeSubtitle,
    ::testing::Values(SubtitleCase{"connecting", Phase::connecting, false, std::nullopt,
                                   std::nullopt, text("petConnectingSub")},
                      SubtitleCase{"disconnecting", Phase::disconnecting, false, std::nullopt,
                                   std::nullopt, text("petDisconnectingSub")},
                      SubtitleCase{"savedRouteWinsOverLocation", Phase::connected, true,
                                   GeoInfo{"1.2.3.4", "Paris", "France", "FR"}, std::nullopt,
                                   text("petUsingSavedRoute")},
                      SubtitleCase{"connectedVia", Phase::connected, false,
                                   GeoInfo{"1.2.3.4", "Berlin", "Germany", "de"}, std::nullopt,
                                   text("petViaPrefix") + germany + QStringLiteral(" Berlin")},
                      SubtitleCase{"connectedCountryWhenNoCity", Phase::connected, false,
                                   GeoInfo{"1.2.3.4", "", "Germany", "DE"}, std::nullopt,
                                   text("petViaPrefix") + germany + QStringLiteral(" Germany")},
                      SubtitleCase{"threeLetterCodeGetsTheGlobe", Phase::connected, false,
                                   GeoInfo{"1.2.3.4", "Oslo", "Norway", "NOR"}, std::nullopt,
                                   text("petViaPrefix") + globe + QStringLiteral(" Oslo")},
                      SubtitleCase{"emptyCodeGetsTheGlobe", Phase::connected, false,
                                   GeoInfo{"1.2.3.4", "Oslo", "Norway", ""}, std::nullopt,
                                   text("petViaPrefix") + globe + QStringLiteral(" Oslo")},
                      SubtitleCase{"connectedWithoutPlace", Phase::connected, false,
                                   GeoInfo{"1.2.3.4", "", "", "DE"}, std::nullopt,
                                   text("resolvingServer")},
                      SubtitleCase{"connectedResolving", Phase::connected, false, std::nullopt,
                                   std::nullopt, text("resolvingServer")},
                      SubtitleCase{"exposedAtHome", Phase::disconnected, false, std::nullopt,
                                   GeoInfo{"5.6.7.8", "Lyon", "France", "FR"},
                                   text("petExposedPrefix") + QStringLiteral("Lyon")},
                      SubtitleCase{"exposedCountry", Phase::disconnected, false, std::nullopt,
                                   GeoInfo{"5.6.7.8", "", "France", "FR"},
                                   text("petExposedPrefix") + QStringLiteral("France")},
                      SubtitleCase{"detecting", Phase::disconnected, false, std::nullopt,
                                   std::nullopt, text("petExposedPrefix") + text("detecting")},
                      SubtitleCase{"detectingWithEmptyPlace", Phase::disconnected, false,
                                   std::nullopt, GeoInfo{"5.6.7.8", "", "", ""},
                                   text("petExposedPrefix") + text("detecting")}),
    [](const auto& info) { return std::string(info.param.name); });

// One view lives through the four phases, so what is tested is that its bindings follow the model.
// Nothing settles between the update and the checks: the texts have to be right as soon as
// updatePhase returns.
TEST_F(QuickTest, HomeTitleButtonAndStatsFollowThePhase) {
    model.signIn();
    show(QStringLiteral("RootView"));
    // Title and caption are localization keys, turned into text where they are compared.
    struct Row {
        Phase phase;
        const char* title;
        const char* caption;
        bool enabled;
    };
    // While connecting the button stays enabled because it is then the way to cancel. While
    // disconnecting it is disabled, and its caption repeats the title's key.
    for (const auto& row :
         {Row{Phase::disconnected, "bannerUnsafeTitle", "petCtaConnect", true},
          Row{Phase::connecting, "petConnecting", "cancel", true},
          Row{Phase::connected, "statusProtected", "petCtaDisconnect", true},
          Row{Phase::disconnecting, "petDisconnecting", "petDisconnecting", false}}) {
        model.updatePhase(row.phase);
        EXPECT_EQ(textOf(QStringLiteral("statusTitle")), text(row.title));
        EXPECT_EQ(textOf(QStringLiteral("connectCaption")), text(row.caption));
        EXPECT_EQ(find(QStringLiteral("connectButton"))->isEnabled(), row.enabled);
        // The pulse belongs to connecting alone, so it must also go away again in the next row.
        EXPECT_EQ(shown(QStringLiteral("connectPulse")), row.phase == Phase::connecting);
    }
}

TEST_F(QuickTest, SpeedShowsOnlyWhileConnectedAndSessionWheneverItStarted) {
    model.signIn();
    // Bytes per second: 1,250,000 times 8 is 10,000,000 bits, the "10" expected below. It is set
    // while disconnected, so the dash seen first comes from the phase and not from a missing
    // value.
    model.updateDownBps(1'250'000);
    show(QStringLiteral("RootView"));
    // Both cells hold a child with the same object name, so a search of the whole view could find
    // the wrong one. Looking through the cell's own children keeps them apart; an empty string
    // means the cell has no such child.
    const auto value = [&](const char* cell) {
        auto* item = find(QString::fromLatin1(cell));
        for (auto* child : item->childItems()) {
            if (child->objectName() == QStringLiteral("statValue")) {
                return QuickHarness::text(child);
            }
        }
        return QString();
    };
    // An em dash stands for a figure that has no value to show.
    const QString dash = QStringLiteral("\u2014");
    EXPECT_EQ(value("speedCell"), dash);
    EXPECT_EQ(value("sessionCell"), dash);

    // A start time in the future counts as zero; any phase shows it.
    model.updateConnectedAt(QDateTime::currentDateTimeUtc().addSecs(120));
    // The seconds are below zero here, 120 ahead of now, and still no minus sign may appear.
    EXPECT_TRUE(QuickHarness::waitFor([&] { return value("sessionCell") == "00:00"; }));
    // 1:02:05 when set; a loaded machine may show a later second by the time it looks.
    model.updateConnectedAt(QDateTime::currentDateTimeUtc().addSecs(-3725));
    // 3725 seconds are 3600 + 2 × 60 + 5. The prefix accepts seconds 05 to 09, which leaves a slow
    // run about four seconds.
    EXPECT_TRUE(QuickHarness::waitFor(
        [&] { return value("sessionCell").startsWith(QStringLiteral("1:02:0")); }));
    // The start time alone brings up the session but not the speed, as the phase is still
    // disconnected.
    EXPECT_EQ(value("speedCell"), dash);

    model.updatePhase(Phase::connected);
    EXPECT_EQ(value("speedCell"), QStringLiteral("10"));
    // The clock moves on by itself.
    const QString before = value("sessionCell");
    // Comparing as strings works because both have the same length and their digits run from the
    // largest unit to the smallest: "1:02:06" sorts after "1:02:05", and "1:03:00" after
    // "1:02:59". The limit of 2500 ms leaves room for two ticks.
    EXPECT_TRUE(QuickHarness::waitFor([&] { return value("sessionCell") > before; }, 2500));
}

// The texts under `item` that are shown, depth first.
void shownTexts(QQuickItem* item, QList<QQuickItem*>& texts) {
    // A hidden item hides its children as well, so the whole branch can be left out.
    if (!item->isVisible()) {
        return;
    }
    // The class is matched by name because Qt keeps the type of a QML Text in a private header.
    if (item->inherits("QQuickText") && !QuickHarness::text(item).isEmpty()) {
        texts << item;
    }
    for (auto* child : item->childItems()) {
        shownTexts(child, texts);
    }
}

// The statistics row fades while not connected by its figures' colour, never by opacity: every
// figure, dash, caption and symbol, as drawn over the window, keeps 4.5:1 in each phase and
// scheme.
TEST_F(QuickTest, StatisticsKeepTheirContrastInEveryPhase) {
    // The palette is shared by the whole process, so the scheme found here is put back at the end
    // for the tests that follow.
    auto& palette = Palette::shared();
    const bool wasDark = palette.dark();
    model.signIn();
    // Without a start time the session cell would show just a dash; 65 seconds give it a real
    // figure in each phase.
    model.updateConnectedAt(QDateTime::currentDateTimeUtc().addSecs(-65));
    show(QStringLiteral("RootView"));
    for (const bool dark : {false, true}) {
        palette.setDark(dark);
        const QColor window = palette.windowBackground();
        for (const auto phase :
             {Phase::disconnected, Phase::connecting, Phase::connected, Phase::disconnecting}) {
            model.updatePhase(phase);
            // The colours may still be on their way after a change of phase, and the measurement
            // needs their end values.
            settle();
            for (const char* cell : {"speedCell", "sessionCell"}) {
                QList<QQuickItem*> texts;
                shownTexts(find(QString::fromLatin1(cell)), texts);
                // Guards the loop below, which would pass without checking anything if no texts
                // were found.
                EXPECT_GE(texts.size(), 3) << cell;
                for (auto* item : texts) {
                    qreal opacity = 1;
                    // In Qt Quick an item's opacity is multiplied by that of each parent: 0.8
                    // inside a row at 0.5 is drawn at 0.4. Reading the text's own opacity would
                    // miss a faded row.
                    for (auto* it = item; it; it = it->parentItem()) {
                        opacity *= it->opacity();
                    }
                    const QColor colour = item->property("color").value<QColor>();
                    // Ordinary blending over the window colour. With opacity 0.5, a channel of 0.2
                    // over 1.0 gives 0.6, so a faded text is judged by the paler colour it ends up
                    // with.
                    const auto mix = [&](float top, float under) {
                        return float(opacity) * top + (1 - float(opacity)) * under;
                    };
                    const QColor drawn = QColor::fromRgbF(mix(colour.redF(), window.redF()),
                                                          mix(colour.greenF(), window.greenF()),
                                                          mix(colour.blueF(), window.blueF()));
                    EXPECT_GE(Palette::contrastRatio(drawn, window), 4.5)
                        << cell << " \"" << qPrintable(QuickHarness::text(item)) << "\" in phase "
                        << int(phase) << (dark ? ", dark" : ", light");
                }
            }
        }
    }
    // Reached after a failed contrast as well, since EXPECT_GE does not leave the test.
    palette.setDark(wasDark);
}

TEST_F(QuickTest, HomeLinksAskForDevicesSupportAndSettings) {
    model.signIn();
    show(QStringLiteral("RootView"));
    // Has to exist before the click, as a spy counts just the signals sent after it was made.
    QSignalSpy settings(&model, &CoreModel::settingsRequested);
    ASSERT_TRUE(click(QStringLiteral("settingsButton")));
    EXPECT_EQ(settings.count(), 1);

    ASSERT_TRUE(click(QStringLiteral("supportLink")));
    // An ASSERT, because the next line takes the first element and the list must not be empty
    // there.
    ASSERT_EQ(model.workspace.openedURLs().size(), 1);
    EXPECT_EQ(model.workspace.openedURLs().first().scheme(), QStringLiteral("mailto"));

    // A running counter, so the click is judged by the step from this value and not by an absolute
    // number.
    const int requests = model.windowRequest();
    ASSERT_TRUE(click(QStringLiteral("devicesLink")));
    EXPECT_TRUE(model.showDevices());
    EXPECT_EQ(model.windowRequest(), requests + 1);
}

TEST_F(QuickTest, SettingsButtonExplainsItselfWhileThePointerRestsOnIt) {
    model.signIn();
    show(QStringLiteral("RootView"));
    auto* button = find(QStringLiteral("settingsButton"));
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(shown(QStringLiteral("settingsHint")));

    // Mouse events take window coordinates while the button's size is in its own, hence the
    // mapping.
    const auto centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseMove(harness.window(), centre.toPoint());
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("settingsHint")); }));
    EXPECT_EQ(find(QStringLiteral("settingsHint"))->property("text").toString(),
              localized(QStringLiteral("petSettingsTitle")));

    // The pointer goes to another place inside the window; the hint has to close because the
    // button was left, not because the window was.
    QTest::mouseMove(harness.window(), QPoint(210, 400));
    EXPECT_TRUE(QuickHarness::waitFor([&] { return !shown(QStringLiteral("settingsHint")); }));
}

// Every connect control against every phase: which operation runs.
enum class Control { homeButton, space, panelButton, ctrlK };

// What one phase must lead to, whichever control is used.
struct DispatchCase {
    Phase phase;
    bool signedIn;
    // Empty: nothing runs.
    QString call;
};

// Builds names such as "space_connecting". The arrays are indexed by the enum values, so their
// order has to match Control and Phase. signedIn is not part of the name, so two rows with the
// same phase would collide, and GoogleTest wants unique names.
std::string dispatchName(const ::testing::TestParamInfo<std::tuple<Control, DispatchCase>>& info) {
    static const char* const controls[] = {"homeButton", "space", "panelButton", "ctrlK"};
    static const char* const phases[] = {"disconnected", "connecting", "connected",
                                         "disconnecting"};
    return std::string(controls[int(std::get<0>(info.param))]) + "_" +
           phases[int(std::get<1>(info.param).phase)];
}

class Dispatch : public QuickTest,
                 public ::testing::WithParamInterface<std::tuple<Control, DispatchCase>> {};

// Runs for each pair of control and phase, 4 × 4 = 16 tests. The controls have to agree: a press
// that connects from the button must do so from the keys and the panel too.
TEST_P(Dispatch, RunsTheOperationOfThePhase) {
    const auto [control, row] = GetParam();
    model.updateReady(true);
    if (row.signedIn) {
        model.signIn();
    }
    model.updatePhase(row.phase);
    // The panel button lives in the tray view; the keys are sent to the complete main window, not
    // to a view shown alone.
    if (control == Control::panelButton) {
        show(QStringLiteral("MenuBarView"), {300, 0});
    } else {
        ASSERT_NE(harness.showWindow(QStringLiteral("MainWindow")), nullptr)
            << qPrintable(harness.errors());
    }
    switch (control) {
    case Control::homeButton:
        click(QStringLiteral("connectButton"));
        break;
    case Control::space:
        key(Qt::Key_Space);
        break;
    case Control::panelButton:
        click(QStringLiteral("panelPowerButton"));
        break;
    case Control::ctrlK:
        key(Qt::Key_K, Qt::ControlModifier);
        break;
    }
    settle();
    // The whole list is compared, so an operation that ran twice, or a second one beside the right
    // one, fails as well.
    EXPECT_EQ(model.calls, row.call.isEmpty() ? QStringList{} : QStringList{row.call});
}

// While connecting the operation is "disconnect", which is how a connect is cancelled. The empty
// call for disconnecting means the list must stay empty.
INSTANTIATE_TEST_SUITE_P(
    PhaseByControl, Dispatch,
    ::testing::Combine(::testing::Values(Control::homeButton, Control::space, Control::panelButton,
                                         Control::ctrlK),
                       ::testing::Values(DispatchCase{Phase::disconnected, true, "connect"},
                                         DispatchCase{Phase::connecting, true, "disconnect"},
                                         DispatchCase{Phase::connected, true, "disconnect"},
                                         DispatchCase{Phase::disconnecting, true, {}})),
    dispatchName);

// The model is ready but nobody signed in. The calls add up over the three phases, so one check at
// the end covers them.
TEST_F(QuickTest, CtrlKNeedsASignedInAccount) {
    model.updateReady(true);
    harness.showWindow(QStringLiteral("MainWindow"));
    for (const auto phase : {Phase::disconnected, Phase::connecting, Phase::connected}) {
        model.updatePhase(phase);
        key(Qt::Key_K, Qt::ControlModifier);
    }
    settle();
    EXPECT_TRUE(model.calls.isEmpty());
}

TEST_F(QuickTest, TheTogglePhaseReadsThePhaseWhenItRuns) {
    model.signIn();
    // Only asks for the toggle. Which operation it becomes is decided when it runs, during
    // settle() below.
    model.togglePhase();
    // Pressed while disconnected, but connected by the time it runs.
    model.updatePhase(Phase::connected);
    settle();
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("disconnect")});
}

// While the kill switch keeps the traffic blocked nothing leaves exposed: the
// window and the tray panel say so, also once its alert was put off with
// "Not now", and say "exposed" again only when the switch no longer holds.
TEST_F(QuickTest, ABlockedComputerIsNeverCalledExposed) {
    // The same promises for two views, whose items have different object names.
    const struct {
        const char* view;
        QSize size;
        const char* title;
        const char* subtitle;
    } rows[] = {
        {"RootView", {420, 640}, "statusTitle", "statusSubtitle"},
        {"MenuBarView", {300, 0}, "panelStatusTitle", "panelStatusSubtitle"},
    };
    // Both rounds use one model, so the state the last round left, with the switch released, is
    // set again from the start.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.view);
        model.signIn();
        model.updatePhase(Phase::disconnected);
        model.updateHomeGeo(GeoInfo{"5.6.7.8", "Berlin", "Germany", "DE"});
        model.updateKillSwitchHolds(true);
        model.setAlert(app_core::AppAlert::killSwitchHolds());
        show(QString::fromLatin1(row.view), row.size);
        const auto title = [&] {
            return textOf(QString::fromLatin1(row.title));
        };
        const auto subtitle = [&] {
            return textOf(QString::fromLatin1(row.subtitle));
        };
        EXPECT_EQ(title(), text("blockedTitle"));
        EXPECT_EQ(subtitle(), text("blockedSub"));
        // A view without this button has no dialog to put off and goes straight on to the checks
        // below.
        if (find(QStringLiteral("alertTertiaryButton"))) {
            ASSERT_TRUE(
                QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
            ASSERT_TRUE(click(QStringLiteral("alertTertiaryButton")));
            ASSERT_TRUE(
                QuickHarness::waitFor([&] { return !shown(QStringLiteral("alertDialog")); }));
        }
        // Clears the alert in the model too, so both views are compared in the same state: no
        // alert, but the switch still holding.
        model.setAlert(std::nullopt);
        EXPECT_EQ(title(), text("blockedTitle")) << "after Not now";
        EXPECT_FALSE(subtitle().contains(text("petExposedPrefix")));

        // Nothing but the switch changes here, so the texts that follow must depend on it and not
        // on the alert.
        model.updateKillSwitchHolds(false);
        EXPECT_EQ(title(), text("bannerUnsafeTitle"));
        EXPECT_TRUE(subtitle().startsWith(text("petExposedPrefix")));
    }
}

} // namespace
} // namespace tovani::ui::testing
