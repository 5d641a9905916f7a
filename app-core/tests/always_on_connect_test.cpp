#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app-core/tests/gated_keychain.h"
#include "app-core/tests/route_test_support.h"
#include "app-core/tunnel_controller.h"
#include "platform/testing/fake_vpn_system.h"
#include "platform/testing/memory_keychain.h"

namespace tovani::app_core::testing {
namespace {

using namespace std::chrono_literals;
using platform::OnDemandRule;
using platform::VpnStatus;
using tovani::testing::waitUntil;

// "Always on" changed during a connect; the installed rule must end as the
// last value set.
struct SwitchCase {
    std::string name;
    bool before;
    // Set while the start waits for the keychain to store the tunnel's state.
    std::vector<bool> whileStoring;
    // Set once the provider runs and the tunnel comes up.
    std::vector<bool> onceStarted;
    bool installed;
};

void PrintTo(const SwitchCase& c, std::ostream* os) {
    *os << c.name;
}

// The model on the keychain-vault tunnel controller over the VPN service
// stand-in, with a keychain whose answers the test holds back.
class AlwaysOnDuringConnectTest : public RouteTest,
                                  public ::testing::WithParamInterface<SwitchCase> {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        systemTunnel = std::make_shared<TunnelController>(
            vpnSystem, clock,
            tunnel_shared::SharedVpnStateVault(keychain, QStringLiteral("TEAM.app.tovani.shared")),
            TunnelController::defaultProviderId());
    }

    void TearDown() override {
        keychain.open();
        RouteTest::TearDown();
    }

    // The switch as the settings screen sets it; its call ends whatever the keychain does.
    void setSwitch(bool value) {
        const auto done = start(model->setAlwaysOn(value));
        ASSERT_TRUE(waitUntil([&] { return *done; }, 20s));
        EXPECT_EQ(model->phase(), Phase::connecting);
    }

    platform::FakeVpnSystem vpnSystem{clock};
    platform::MemoryKeychain memory;
    GatedKeychain keychain{memory};
};

TEST_P(AlwaysOnDuringConnectTest, TheConnectInstallsTheRuleLastSet) {
    const SwitchCase& c = GetParam();
    settings->setAlwaysOn(c.before);
    storage.session = routedSession();
    AppCoreModel& model = makeModel();
    ASSERT_TRUE(run(model.bootstrap()));

    keychain.close();
    const auto connected = start(model.connect());
    ASSERT_TRUE(waitUntil([this] { return keychain.waiting() > 0; }, 20s))
        << "the start stores the tunnel's state first";
    for (const bool value : c.whileStoring) {
        setSwitch(value);
    }
    keychain.open();

    ASSERT_TRUE(runUntil([&] { return model.tunnel().status() == VpnStatus::connecting; }));
    for (const bool value : c.onceStarted) {
        setSwitch(value);
    }
    ASSERT_TRUE(runUntil([&] { return *connected; }));

    ASSERT_EQ(model.phase(), Phase::connected)
        << (model.alert() ? model.alert()->id().toStdString() : std::string("no alert"));
    EXPECT_EQ(settings->alwaysOn(), c.installed);
    const auto stored = vpnSystem.stored();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().onDemandEnabled, c.installed);
    EXPECT_EQ(stored.first().onDemandRules,
              c.installed ? QList{OnDemandRule::connectOnAnyInterface()} : QList<OnDemandRule>{});
}

INSTANTIATE_TEST_SUITE_P(
    Moments, AlwaysOnDuringConnectTest,
    ::testing::Values(SwitchCase{"OnOnceTheTunnelStarted", false, {}, {true}, true},
                      SwitchCase{"OffOnceTheTunnelStarted", true, {}, {false}, false},
                      SwitchCase{
                          "OffAndOnAgainOnceTheTunnelStarted", true, {}, {false, true}, true},
                      SwitchCase{"OnWhileTheStartStoresItsState", false, {true}, {}, true},
                      SwitchCase{"OffWhileTheStartStoresItsState", true, {false}, {}, false}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

} // namespace
} // namespace tovani::app_core::testing
