#include <gtest/gtest.h>

#include "app-core/tests/core_model_harness.h"
#include "dev/answer.h"

using namespace std::chrono_literals;
using tovani::app_core::Phase;
using tovani::app_core::testing::CoreModelTest;
using tovani::dev::Answer;
using tovani::platform::VpnStatus;

namespace {

using LifecycleTest = CoreModelTest;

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
    backend.clearRequests();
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
    clock.advance(600s);
    auto& model = makeModel(true);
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
        tunnel = std::make_shared<tovani::app_core::testing::FakeAppTunnel>(clock);
        tunnel->setStatus(c.tunnelStatus);
        backend.clearRequests();
        analytics->events.clear();
        auto& model = makeModel();

        ASSERT_TRUE(run(model.bootstrap()));
        EXPECT_EQ(tunnel->count("start"), c.starts);
        EXPECT_EQ(model.phase(), Phase::connected);
        EXPECT_EQ(backend.requests("/api/sub").size(), 1 + c.starts);
        EXPECT_EQ(analytics->names().count("vpn_connect"), c.starts);
        ASSERT_TRUE(run(model.disconnect()));
    }
}

TEST_F(LifecycleTest, AConnectPressedDuringTheForcedSyncIsTheOnlyConnect) {
    storage.session = signIn();
    settings->setConnectOnLaunch(true);
    backend.enqueue("/api/sub", Answer::empty(503).after(3s));
    auto& model = makeModel();

    const auto booted = start(model.bootstrap());
    ASSERT_TRUE(runUntil([&] { return backend.requests("/api/sub").size() == 1; }, 1s));
    const auto connected = start(model.connect());
    ASSERT_TRUE(runUntil([&] { return *booted && *connected; }, 60s));

    EXPECT_EQ(tunnel->count("start"), 1);
    EXPECT_EQ(backend.requests("/api/sub").size(), 2);
    EXPECT_EQ(model.phase(), Phase::connected);
}

TEST_F(LifecycleTest, WithoutAutomaticActivitiesNoTimersHandlersOrLookups) {
    auto& model = bootstrapSignedIn(false);
    EXPECT_TRUE(model.ready());
    EXPECT_EQ(installs, 0);
    EXPECT_EQ(clock.pendingTimers(), 0);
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
    backend.clearRequests();
    drain(1800s);
    EXPECT_EQ(backend.requests("/api/sub").size(), 1);
}

TEST_F(ResumedPendingAccountTest, APendingAccountIsResumedAtBootstrap) {
    settings->setConnectOnLaunch(true);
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
    EXPECT_EQ(backend.requests("/api/auth/provision/poll").size(), 3);
    // Only the sign-in completion's sync; no connect on launch.
    EXPECT_EQ(backend.requests("/api/sub").size(), 1);
    EXPECT_EQ(tunnel->count("start"), 0);
    EXPECT_EQ(model.phase(), Phase::disconnected);
}

} // namespace
