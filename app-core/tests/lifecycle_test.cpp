#include <gtest/gtest.h>

#include "app-core/tests/core_model_harness.h"
#include "dev/answer.h"

using namespace std::chrono_literals;
using tovani::app_core::Phase;
using tovani::app_core::testing::CoreModelTest;
using tovani::dev::Answer;
using tovani::platform::VpnStatus;
namespace kit = tovani::kit;

namespace {

using LifecycleTest = CoreModelTest;

// Makes the local service hold a new account back for two polls, so that a provisioning is still
// pending when the model boots.
class ResumedPendingAccountTest : public CoreModelTest {
protected:
    tovani::dev::LocalService::Options serviceOptions() const override {
        auto options = CoreModelTest::serviceOptions();
        options.pendingPolls = 2;
        return options;
    }
};

TEST_F(LifecycleTest, NothingHappensBeforeBootstrap) {
    storage.session = signIn();
    // Drops the requests recorded so far, so that the empty list below speaks for the model alone.
    backend.clearRequests();
    // Automatic activities are on here, so the silence comes from the missing bootstrap and not
    // from this switch.
    auto& model = makeModel(true);
    drain(60s);
    EXPECT_FALSE(model.ready());
    EXPECT_FALSE(model.isSignedIn());
    EXPECT_EQ(storage.loads, 0);
    EXPECT_EQ(installs, 0);
    EXPECT_TRUE(backend.requests().isEmpty());
    EXPECT_TRUE(tunnel->calls.isEmpty());
}

TEST_F(LifecycleTest, TakesOverARunningTunnelBeforeItIsReady) {
    storage.session = signIn();
    tunnel->setStatus(VpnStatus::connected);
    const QDateTime tunnelUp = *tunnel->connectedAt();
    // The tunnel has been up for ten minutes when the model appears. A model that took its own
    // start as the connection time would be 600 s off.
    clock.advance(600s);
    auto& model = makeModel(true);
    // Stays empty if readyChanged is not emitted, which fails the comparison too. It records the
    // phase at the signal, not after bootstrap has ended.
    std::optional<Phase> phaseWhenReady;
    QObject::connect(&model, &tovani::app_core::AppCoreModel::readyChanged,
                     [&] { phaseWhenReady = model.phase(); });

    ASSERT_TRUE(run(model.bootstrap()));
    EXPECT_EQ(phaseWhenReady, Phase::connected);
    EXPECT_EQ(model.connectedAt(), tunnelUp);
    EXPECT_EQ(analytics->identified, (QList<std::optional<QString>>{storage.session->accountId}));

    // The exit lookup started at bootstrap answers after its first pause.
    EXPECT_TRUE(runUntil([&] { return model.exitGeo().has_value(); }, 5s));
    EXPECT_EQ(tunnel->count("start"), 0);
}

TEST_F(LifecycleTest, ConnectOnLaunchFollowsTheForcedSync) {
    struct Case {
        const char* name;
        VpnStatus tunnelStatus;
        int starts;
    };
    const std::vector<Case> cases{
        {"tunnel down", VpnStatus::disconnected, 1},
        {"tunnel already up", VpnStatus::connected, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage.session = signIn();
        settings->setConnectOnLaunch(true);
        // A fresh tunnel per case starts the call counts at zero. It has to be in place before
        // makeModel, which hands the fixture's current tunnel to the model.
        tunnel = std::make_shared<tovani::app_core::testing::FakeAppTunnel>(clock);
        tunnel->setStatus(c.tunnelStatus);
        backend.clearRequests();
        analytics->events.clear();
        auto& model = makeModel();

        ASSERT_TRUE(run(model.bootstrap()));
        EXPECT_EQ(tunnel->count("start"), c.starts);
        EXPECT_EQ(model.phase(), Phase::connected);
        // The forced sync asks once and a connect asks once more: 1 + 1 = 2 requests with the
        // tunnel down, 1 + 0 = 1 with it up.
        EXPECT_EQ(backend.requests("/api/sub").size(), 1 + c.starts);
        EXPECT_EQ(analytics->names().count("vpn_connect"), c.starts);
        ASSERT_TRUE(run(model.disconnect()));
    }
}

TEST_F(LifecycleTest, AConnectPressedDuringTheForcedSyncIsTheOnlyConnect) {
    storage.session = signIn();
    settings->setConnectOnLaunch(true);
    // The slow failure keeps the forced sync open for 3 s, so the press below falls into it.
    backend.enqueue("/api/sub", Answer::empty(503).after(3s));
    auto& model = makeModel();

    const auto booted = start(model.bootstrap());
    ASSERT_TRUE(runUntil([&] { return backend.requests("/api/sub").size() == 1; }, 1s));
    const auto connected = start(model.connect());
    ASSERT_TRUE(runUntil([&] { return *booted && *connected; }, 60s));

    EXPECT_EQ(tunnel->count("start"), 1);
    // One request belongs to the forced sync and one to the pressed connect. A connect on launch
    // that still followed would add to these or to the starts.
    EXPECT_EQ(backend.requests("/api/sub").size(), 2);
    EXPECT_EQ(model.phase(), Phase::connected);
}

TEST_F(LifecycleTest, ABootstrapOutlivingItsModelEndsWithoutTouchingIt) {
    // Connect on launch would go on after the sync, on the model that is gone.
    storage.session = signIn();
    settings->setConnectOnLaunch(true);
    backend.enqueue("/api/sub", Answer::empty(503).after(3s));
    // The reference dangles once the fixture's model is reset below. After that, use only the flag
    // and the fixture's own objects.
    auto& created = makeModel();
    const auto booted = start(created.bootstrap());
    ASSERT_TRUE(runUntil([&] { return backend.requests("/api/sub").size() == 1; }, 1s));

    model.reset();
    // The coroutine still has to finish after its model is gone; one left hanging would keep the
    // flag false.
    EXPECT_TRUE(runUntil([&] { return *booted; }, 60s));
    EXPECT_EQ(tunnel->count("start"), 0);
}

TEST_F(LifecycleTest, WithoutAutomaticActivitiesNoTimersHandlersOrLookups) {
    auto& model = bootstrapSignedIn(false);
    EXPECT_TRUE(model.ready());
    EXPECT_EQ(installs, 0);
    EXPECT_EQ(clock.pendingTimers(), 0);
    // An hour of virtual time would take in the half-hourly sync if a timer for it existed.
    drain(3600s);
    EXPECT_TRUE(backend.requests().isEmpty());
    EXPECT_FALSE(model.resolvingGeo());
}

TEST_F(LifecycleTest, ASecondBootstrapLoadsNothingAndAddsNoTimers) {
    storage.session = signIn();
    auto& model = makeModel(true);
    ASSERT_TRUE(run(model.bootstrap()));
    ASSERT_TRUE(run(model.bootstrap()));
    EXPECT_EQ(storage.loads, 1);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(tunnel->count("refresh"), 1);

    // One sync timer: half an hour later exactly one more route request.
    drain(60s);
    // The first 60 s let the start-up work run out. The window counted runs from 60 s to 1860 s
    // and holds one sync at 1800 s; a doubled timer would give two requests.
    backend.clearRequests();
    drain(1800s);
    EXPECT_EQ(backend.requests("/api/sub").size(), 1);
}

TEST_F(ResumedPendingAccountTest, APendingAccountIsResumedAtBootstrap) {
    settings->setConnectOnLaunch(true);
    // Signs in past the model to get a real capability, then stores it as an application that quit
    // while waiting would have left it.
    const auto outcome = tovani::testing::runSync(
        api->signInWithGoogle("tovani-dev-id-token", deviceId, deviceName, false));
    ASSERT_TRUE(outcome);
    const auto* capability = std::get_if<tovani::kit::ProvisioningCapability>(&*outcome);
    ASSERT_NE(capability, nullptr);
    storage.provisioning = *capability;
    backend.clearRequests();
    auto& model = makeModel();

    ASSERT_TRUE(run(model.bootstrap()));
    ASSERT_TRUE(model.isSignedIn());
    EXPECT_EQ(model.session()->authMethod, capability->authMethod);
    EXPECT_EQ(storage.provisioning, std::nullopt);
    // Two polls are answered as pending and the third brings the account: 2 + 1 = 3.
    EXPECT_EQ(backend.requests("/api/auth/provision/poll").size(), 3);
    // Only the sign-in completion's sync; no connect on launch.
    EXPECT_EQ(backend.requests("/api/sub").size(), 1);
    EXPECT_EQ(tunnel->count("start"), 0);
    EXPECT_EQ(model.phase(), Phase::disconnected);
}

TEST_F(LifecycleTest, AnAccountWithoutIdIsIdentifiedAsNobody) {
    kit::Session session = signIn();
    // An empty account id must reach analytics as no id at all, not as an empty text.
    session.accountId.clear();
    storage.session = session;
    auto& model = makeModel();

    ASSERT_TRUE(run(model.bootstrap()));

    EXPECT_TRUE(model.isSignedIn());
    EXPECT_EQ(analytics->identified, (QList<std::optional<QString>>{std::nullopt}));
}

// The poll runs every 2 s; the periodic sync is unforced, so a back-off holds it.
TEST_F(LifecycleTest, TimersPollEveryTwoSecondsAndSyncUnforced) {
    const QString sub = QStringLiteral("/api/sub");
    storage.session = signIn();
    tunnel->setStatus(VpnStatus::connected);
    auto& model = makeModel(true);
    // Shared with the callback, which the model keeps beyond the end of this body.
    auto ticks = std::make_shared<QList<tovani::platform::Millis>>();
    model.onConnectedTick = [ticks, this](double) {
        ticks->append(clock.now());
    };
    ASSERT_TRUE(run(model.bootstrap()));
    const auto startedAt = clock.now();
    QList<tovani::platform::Millis> synced;
    // Context of the connection below. Declared after the list, it is destroyed first and cuts the
    // connection before the list goes.
    const QObject listening;
    QObject::connect(&backend, &tovani::dev::DevBackend::requestReceived, &listening,
                     [&](const tovani::dev::RecordedRequest& request) {
                         if (request.path == sub) {
                             synced.append(clock.now());
                         }
                     });

    // The steps add up to the second periodic sync: 1700 s + 101 s = 1801 s, just past the first
    // at 1800 s, and 1799 s more makes 3600 s. The back-off begins at 1700 s and lasts until 2300
    // s.
    drain(1700s);
    // Ten minutes of back-off that cover the first periodic sync, at 1800 s.
    backend.enqueue(sub, Answer::json(429, {{"error", "rate_limited"}}, {{"Retry-After", "600"}}));
    ASSERT_TRUE(run(model.sync(true)));
    ASSERT_TRUE(model.backoff().isBackingOff(clock.date().addSecs(101)));
    synced.clear();
    drain(101s);
    EXPECT_TRUE(synced.isEmpty());
    // The second one, at 3600 s, comes after the back-off and asks.
    drain(1799s);
    ASSERT_EQ(synced.size(), 1);
    EXPECT_EQ(synced.front() - startedAt, 3600s);

    // Ticks before 3590 s fall at 2 s, 4 s and so on to 3588 s, which makes 3588 / 2 = 1794. The
    // margin before 3600 s keeps the count away from the edge.
    const auto tickCount = std::count_if(ticks->begin(), ticks->end(),
                                         [&](auto at) { return at - startedAt < 3590s; });
    ASSERT_EQ(tickCount, 1794);
    for (qsizetype i = 0; i < tickCount; ++i) {
        ASSERT_EQ(ticks->at(i) - startedAt, (i + 1) * 2s) << i;
    }
}

} // namespace
