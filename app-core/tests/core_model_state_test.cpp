/*
 * Checks how the core model turns direct calls into observable state: the phase, the current
 * alert, the window request counter and the exit notice. Each fixture test builds a model with
 * makeModel() and never bootstraps it, so there is no session; results are read from getters, Qt
 * signals, recorded analytics and the fake tunnel. Plain setters are checked right after the call,
 * while disconnect() is a coroutine and has to go through run(), which pumps events and moves the
 * virtual clock. The six-second and one-hour limits therefore pass in virtual time.
 */
#include <gtest/gtest.h>

#include "app-core/tests/core_model_harness.h"

using namespace std::chrono_literals;
using tovani::app_core::AppAlert;
using tovani::app_core::AppCoreModel;
using tovani::app_core::ExitNotice;
using tovani::app_core::Phase;
using tovani::app_core::AnalyticsEvent::locationFallback;
using tovani::app_core::testing::CoreModelTest;
using tovani::app_core::testing::RecordingAnalytics;
using tovani::kit::ExitLocationReason;
using tovani::kit::SubLocation;

namespace {

using StateTest = CoreModelTest;

// The connect failure flag and the message text are part of the identifier, the text verbatim with
// quotes and angle brackets unescaped. The device limit is not: a limit of 3 gives plain
// "devices".
TEST(AppAlertTest, IdentifiersAreStable) {
    const std::vector<std::pair<AppAlert, QString>> cases{
        {AppAlert::deviceLimit(3), "devices"},
        {AppAlert::connectFailed(true), "connect-true"},
        {AppAlert::connectFailed(false), "connect-false"},
        {AppAlert::message("Bad \"link\" <b>"), "msg-Bad \"link\" <b>"},
        {AppAlert::sessionExpired(), "session"},
        {AppAlert::vpnPermission(), "permission"},
    };
    for (const auto& [alert, id] : cases) {
        EXPECT_EQ(alert.id(), id);
    }
    // Equality goes by value, so separately built alerts match when their contents do, and the
    // limit counts here although "devices" does not show it.
    EXPECT_EQ(AppAlert::message("same"), AppAlert::message("same"));
    EXPECT_NE(AppAlert::deviceLimit(3), AppAlert::deviceLimit(4));
}

TEST_F(StateTest, EveryPresentAlertAndDevicesRequestRaisesTheWindowRequest) {
    auto& model = makeModel();
    int alertChanges = 0;
    int windowRequests = 0;
    QObject::connect(&model, &AppCoreModel::alertChanged, [&] { ++alertChanges; });
    QObject::connect(&model, &AppCoreModel::windowRequestChanged, [&] { ++windowRequests; });

    // Setting an equal alert again is no change, so alertChanged fires once, but each call still
    // asks for the window and the counter goes from 0 to 2.
    model.setAlert(AppAlert::connectFailed(false));
    model.setAlert(AppAlert::connectFailed(false));
    EXPECT_EQ(alertChanges, 1);
    EXPECT_EQ(model.windowRequest(), 2);

    // Clearing is a change of the alert but gives the window nothing to show, so the counter stays
    // at 2.
    model.setAlert(std::nullopt);
    EXPECT_EQ(alertChanges, 2);
    EXPECT_EQ(model.windowRequest(), 2);

    // Both calls with true count, even the repeated one, and hiding does not: 2 + 2 = 4.
    model.setShowDevices(true);
    model.setShowDevices(true);
    model.setShowDevices(false);
    EXPECT_EQ(model.windowRequest(), 4);
    EXPECT_EQ(windowRequests, 4);
}

TEST_F(StateTest, ObservedValuesNotifyOnlyOnRealChanges) {
    auto& model = makeModel();
    int phases = 0;
    QObject::connect(&model, &AppCoreModel::phaseChanged, [&] { ++phases; });
    // Disconnected already: the status mapping leaves everything alone.
    tunnel->setStatus(tovani::platform::VpnStatus::disconnected);
    model.applyTunnelStatus();
    EXPECT_EQ(phases, 0);
    EXPECT_FALSE(model.isSignedIn());
}

TEST_F(StateTest, ConnectFailureRaisesItsAlertEvenWhenAlreadyShown) {
    auto& model = makeModel();
    model.connectFailed(AppAlert::connectFailed(true));
    model.connectFailed(AppAlert::connectFailed(true));
    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_EQ(model.alert(), AppAlert::connectFailed(true));
    EXPECT_EQ(model.windowRequest(), 2);
    // Stops the test here if an event is missing, since the next check indexes the second one. The
    // recorded reason is the alert's identifier.
    ASSERT_EQ(analytics->events.size(), 2);
    EXPECT_EQ(analytics->events[1],
              (RecordingAnalytics::Event{"vpn_connect_failed", {{"reason", "connect-true"}}}));
}

TEST_F(StateTest, DisconnectWhileDisconnectedStillStopsAndTracks) {
    auto& model = makeModel();
    QList<Phase> seen;
    QObject::connect(&model, &AppCoreModel::phaseChanged, [&] { seen.append(model.phase()); });
    // Read before the call, because disconnect() must raise the intent by exactly one even when
    // nothing was connected.
    const qint64 before = model.intent();

    ASSERT_TRUE(run(model.disconnect()));
    EXPECT_EQ(tunnel->count("stop"), 1);
    EXPECT_EQ(seen, (QList<Phase>{Phase::disconnecting, Phase::disconnected}));
    EXPECT_EQ(model.intent(), before + 1);
    EXPECT_EQ(analytics->names(), QStringList{"vpn_disconnect"});
}

TEST_F(StateTest, DisconnectGivesUpWaitingForASilentTunnelAfterSixSeconds) {
    // Without a stop delay the fake tunnel never reports that it has stopped, so only the model's
    // own time limit can end the wait.
    tunnel->stopDelay.reset();
    auto& model = makeModel();
    tunnel->setStatus(tovani::platform::VpnStatus::connected);
    const auto startedAt = clock.now();

    ASSERT_TRUE(run(model.disconnect()));
    EXPECT_EQ(model.phase(), Phase::disconnected);
    // The lower bound shows that the model really waited, the upper one allows 200 ms of slack.
    // The model then reports disconnected while the tunnel itself is still disconnecting.
    EXPECT_GE(clock.now() - startedAt, 6s);
    EXPECT_LE(clock.now() - startedAt, 6s + 200ms);
    EXPECT_EQ(tunnel->status(), tovani::platform::VpnStatus::disconnecting);
}

TEST_F(StateTest, RateLimitedExitRequestIsSnoozedForAnHour) {
    auto& model = makeModel();
    settings->setExitCountry("DE");
    SubLocation limited{"DE", std::nullopt, false, ExitLocationReason::rateLimited};

    model.applyLocationOutcome(limited);
    EXPECT_EQ(model.exitNotice(), ExitNotice::rateLimited());
    EXPECT_EQ(model.requestedExitCountry(), "");
    // The snooze hides the stored choice without erasing it: at 3599 s the request is still empty,
    // at 3601 s "DE" is back with no new call to settings.
    clock.advance(3599s);
    EXPECT_EQ(model.requestedExitCountry(), "");
    clock.advance(2s);
    EXPECT_EQ(model.requestedExitCountry(), "DE");
    EXPECT_TRUE(analytics->events.isEmpty());
}

TEST_F(StateTest, LocationOutcomeTable) {
    struct Case {
        const char* name;
        SubLocation location;
        std::optional<ExitNotice> notice;
        std::optional<RecordingAnalytics::Params> tracked;
    };
    // Expected notices are built from the countries as received, such as "nl", while analytics
    // gets them in upper case, with AUTO for an empty request and UNKNOWN for a missing or empty
    // served country. The reason can outweigh the flag: busy falls back without it, disabled gives
    // no notice despite it.
    const std::vector<Case> cases{
        {"busy without the flag still falls back",
         {"DE", QString("nl"), false, ExitLocationReason::busy},
         ExitNotice::fallback("DE", QString("nl")),
         RecordingAnalytics::Params{{"requested", "DE"}, {"served", "NL"}, {"reason", "busy"}}},
        {"pinned without the flag is no notice",
         {"DE", QString("NL"), false, ExitLocationReason::pinned},
         std::nullopt,
         std::nullopt},
        {"automatic request served nowhere known",
         {"", std::nullopt, true, ExitLocationReason::unavailable},
         ExitNotice::fallback("", std::nullopt),
         RecordingAnalytics::Params{
             {"requested", "AUTO"}, {"served", "UNKNOWN"}, {"reason", "unavailable"}}},
        {"an empty served country is unknown",
         {"fr", QString(""), true, ExitLocationReason::unknown},
         ExitNotice::fallback("fr", QString("")),
         RecordingAnalytics::Params{
             {"requested", "FR"}, {"served", "UNKNOWN"}, {"reason", "unknown"}}},
        {"disabled clears the notice even with the flag",
         {"DE", QString("NL"), true, ExitLocationReason::disabled},
         std::nullopt,
         std::nullopt},
    };
    auto& model = makeModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        analytics->events.clear();
        // All cases share one model, so a common flagged outcome is applied first to keep one
        // case's result from leaking into the next. The clear after it drops whatever this call
        // recorded, leaving only the case's own events to count.
        model.applyLocationOutcome(SubLocation{"DE", std::nullopt, true, ExitLocationReason::none});
        analytics->events.clear();

        model.applyLocationOutcome(c.location);
        EXPECT_EQ(model.exitNotice(), c.notice);
        if (c.tracked) {
            ASSERT_EQ(analytics->events.size(), 1);
            EXPECT_EQ(analytics->events[0].name, locationFallback);
            EXPECT_EQ(analytics->events[0].params, *c.tracked);
        } else {
            EXPECT_TRUE(analytics->events.isEmpty());
        }
    }
    model.applyLocationOutcome(std::nullopt);
    EXPECT_EQ(model.exitNotice(), std::nullopt);
}

} // namespace
