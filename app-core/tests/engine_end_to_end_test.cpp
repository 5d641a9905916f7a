#include <gtest/gtest.h>

#include <QDir>

#include "app-core/tests/engine_sandbox.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::app_core::Phase;
using tovani::app_core::testing::EngineSandbox;
using tovani::platform::VpnStatus;
using tovani::testing::runSync;
using tovani::testing::waitUntil;

namespace {

TEST(EngineEndToEndTest, SignsInConnectsFollowsSyncsDisconnectsAndSignsOut) {
    EngineSandbox engine(QStringLiteral(TOVANI_TUNNEL_PROGRAM));
    ASSERT_TRUE(engine.isReady());
    auto& model = *engine.model;
    auto& backend = engine.backend;

    ASSERT_TRUE(runSync(model.bootstrap(), 20s));
    EXPECT_TRUE(model.ready());
    EXPECT_FALSE(model.isSignedIn());

    // Sign-in by e-mail code, then its completion.
    ASSERT_TRUE(engine.signIn(QStringLiteral("engine@example.com")));
    EXPECT_EQ(engine.storage.session, model.session());
    EXPECT_TRUE(engine.settings->onboarded());
    EXPECT_EQ(backend.requests("/api/sub").size(), 1);

    // The home location is found outside the tunnel, before the connect.
    ASSERT_TRUE(waitUntil([&] { return model.homeGeo().has_value(); }, 10s));

    // Connect: the tunnel runs the primary link's configuration, verified by a probe.
    ASSERT_TRUE(runSync(model.connect(), 40s));
    ASSERT_EQ(model.phase(), Phase::connected)
        << (model.alert() ? model.alert()->id().toStdString() : std::string("no alert"));
    EXPECT_EQ(engine.tunnel->status(), VpnStatus::connected);
    EXPECT_FALSE(model.usingSavedRoute());
    EXPECT_EQ(runSync(engine.tunnel->activeConfig()),
              model.makeConfig(*model.session()->configLink));
    EXPECT_FALSE(backend.requests("/api/probe/bulk/v1").isEmpty());
    EXPECT_EQ(engine.analytics->names().count("vpn_connect"), 1);

    // The poll follows the connected tunnel.
    int ticks = 0;
    model.onConnectedTick = [&](double) {
        ++ticks;
    };
    EXPECT_TRUE(waitUntil([&] { return ticks >= 2; }, 10s));
    // The simulated engine carries nothing, so the exit address is the home
    // address and the exit lookup keeps waiting for a different one.
    EXPECT_TRUE(model.homeGeo().has_value());
    EXPECT_TRUE(model.resolvingGeo());

    // A sync keeps the running link.
    const auto link = model.session()->configLink;
    ASSERT_TRUE(runSync(model.sync(true), 20s));
    EXPECT_EQ(model.session()->configLink, link);
    EXPECT_EQ(model.phase(), Phase::connected);

    ASSERT_TRUE(runSync(model.disconnect(), 20s));
    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_TRUE(waitUntil([&] { return engine.tunnel->status() == VpnStatus::disconnected; }, 10s));

    ASSERT_TRUE(runSync(model.signOut(), 20s));
    EXPECT_FALSE(model.isSignedIn());
    EXPECT_EQ(engine.storage.session, std::nullopt);
    EXPECT_FALSE(engine.tunnel->hasManager());
    EXPECT_EQ(backend.requests("/api/auth/logout").size(), 1);
    EXPECT_TRUE(waitUntil([&] { return QDir(engine.runtimeFolder()).isEmpty(QDir::System); }, 20s));
}

} // namespace
