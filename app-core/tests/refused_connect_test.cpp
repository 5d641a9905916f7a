#include <gtest/gtest.h>

#include "app-core/tests/route_test_support.h"
#include "app-core/tunnel_controller.h"
#include "platform/testing/fake_vpn_system.h"
#include "platform/testing/memory_keychain.h"

using namespace std::chrono_literals;
using tovani::app_core::AppAlert;
using tovani::app_core::Phase;
using tovani::app_core::TunnelController;
using tovani::app_core::testing::RecordingAnalytics;
using tovani::app_core::testing::RouteTest;
using tovani::platform::FakeVpnConnection;
using tovani::platform::TunnelLeftover;
using tovani::platform::TunnelRefusal;
using tovani::platform::VpnStatus;

namespace {

const QString kCommand =
    QStringLiteral("sudo /usr/local/libexec/tovani/tovani-tunnel --clean-up --all-users");

struct RefusalCase {
    const char* name;
    TunnelRefusal refusal;
};

void PrintTo(const RefusalCase& row, std::ostream* out) {
    *out << row.name;
}

// The model on the tunnel controller over the VPN service stand-in, whose
// provider never comes up by itself.
class RefusedConnectTable : public RouteTest, public ::testing::WithParamInterface<RefusalCase> {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        connection = useControllerOver(vpnSystem, keychain);
        connection->setStartScript({{0ms, VpnStatus::connecting}});
    }

    tovani::platform::FakeVpnSystem vpnSystem{clock};
    tovani::platform::MemoryKeychain keychain;
    FakeVpnConnection* connection = nullptr;
};

// A start the provider refused because another tunnel holds the computer
// ends the connect at once with an alert of its own, naming whose tunnel it
// is; trying again cannot help, so it is no connect failure, and nothing was
// left behind.
TEST_P(RefusedConnectTable, ARefusedStartEndsTheConnectAtOnceWithItsOwnAlert) {
    const auto& refusal = GetParam().refusal;
    // What an earlier end left is shown until the start.
    connection->simulateLeftover(
        TunnelLeftover{QStringLiteral("rule stays"), TunnelLeftover::Remedy::reconnect, {}});
    storage.session = routedSession();
    auto& model = makeModel();
    ASSERT_TRUE(run(model.bootstrap()));
    ASSERT_TRUE(runUntil([&] { return model.alert() == AppAlert::leftBehindReconnect(); }, 1s));
    model.setAlert(std::nullopt);

    const auto done = start(model.connect());
    ASSERT_TRUE(runUntil([&] { return connection->startOptions().size() == 1; }));
    const auto refusedAt = clock.now();
    connection->simulateRefusal(refusal);
    ASSERT_TRUE(runUntil([&] { return *done; }));

    EXPECT_LT(clock.now() - refusedAt, 2s) << "not after the wait for a tunnel that comes up";
    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_EQ(model.alert(), AppAlert::refused(refusal));
    EXPECT_EQ(model.tunnel().leftover(), std::nullopt);
    EXPECT_EQ(
        analytics->events.last(),
        (RecordingAnalytics::Event{"vpn_connect_failed",
                                   {{"reason", refusal.live ? "refused-live" : "refused-ended"}}}));

    // Polls keep it; a later connect that starts forgets the refusal.
    ASSERT_TRUE(run(model.poll()));
    EXPECT_EQ(model.alert(), AppAlert::refused(refusal));
    connection->setStartScript({{0ms, VpnStatus::connecting}, {1s, VpnStatus::connected}});
    ASSERT_FALSE(connection->startVPNTunnel({}));
    EXPECT_EQ(model.tunnel().refusal(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, RefusedConnectTable,
    ::testing::Values(RefusalCase{"AnotherUsersLiveTunnel", {1001, false, true, {}}},
                      RefusalCase{"AnotherUsersEndedSetUp", {1001, false, false, kCommand}},
                      RefusalCase{"TheUsersOwnTunnelStartedElsewhere", {1000, true, true, {}}},
                      RefusalCase{"ATunnelTheKernelNamesNoUserFor",
                                  {std::nullopt, false, true, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
