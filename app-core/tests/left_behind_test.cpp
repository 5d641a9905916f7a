#include <gtest/gtest.h>

#include "app-core/tests/core_model_harness.h"
#include "app-core/tunnel_controller.h"
#include "platform/testing/fake_vpn_system.h"
#include "platform/testing/memory_keychain.h"

using namespace std::chrono_literals;
using tovani::app_core::AppAlert;
using tovani::app_core::AppCoreModel;
using tovani::app_core::Phase;
using tovani::app_core::TunnelController;
using tovani::app_core::testing::CoreModelTest;
using tovani::platform::TunnelLeftover;
using tovani::platform::VpnStatus;

namespace {

const QString kCommand =
    QStringLiteral("sudo /usr/libexec/tovani/tovani-tunnel --clean-up --all-users");

TunnelLeftover forTheUser() {
    return {QStringLiteral("rule priority 5210 stays"), TunnelLeftover::Remedy::reconnect, {}};
}

TunnelLeftover forTheAdministrator() {
    return {QStringLiteral("a filter of uid 1001"), TunnelLeftover::Remedy::administrator,
            kCommand};
}

class LeftBehindTest : public CoreModelTest {
protected:
    AppCoreModel& bootstrapped() {
        auto& created = makeModel();
        EXPECT_TRUE(run(created.bootstrap()));
        return created;
    }
};

struct StopCase {
    const char* name;
    std::optional<TunnelLeftover> left;
    std::optional<AppAlert> alert;
};

void PrintTo(const StopCase& row, std::ostream* out) {
    *out << row.name;
}

class StopTable : public LeftBehindTest, public ::testing::WithParamInterface<StopCase> {};

// A stop that did not remove all it should is not a clean disconnect: the
// window says so, with what to do.
TEST_P(StopTable, AStopSaysWhatItLeftAndWhatToDo) {
    tunnel->setStatus(VpnStatus::connected);
    tunnel->stopLeftover = GetParam().left;
    auto& model = bootstrapped();
    ASSERT_EQ(model.phase(), Phase::connected);

    ASSERT_TRUE(run(model.disconnect()));
    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_EQ(model.alert(), GetParam().alert);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopTable,
    ::testing::Values(StopCase{"Clean", std::nullopt, std::nullopt},
                      StopCase{"LeftForTheUser", forTheUser(), AppAlert::leftBehindReconnect()},
                      StopCase{"LeftForTheAdministrator", forTheAdministrator(),
                               AppAlert::leftBehindAdministrator(kCommand)}),
    [](const auto& info) { return std::string(info.param.name); });

// Each leftover is told once; the alert goes when what was left is gone,
// and never takes another alert's place away.
TEST_F(LeftBehindTest, TheAlertFollowsWhatIsLeft) {
    auto& model = bootstrapped();
    tunnel->setLeftover(forTheUser());
    EXPECT_EQ(model.alert(), AppAlert::leftBehindReconnect());

    model.setAlert(std::nullopt);
    tunnel->setStatus(VpnStatus::disconnected);
    EXPECT_EQ(model.alert(), std::nullopt) << "dismissed, and nothing changed";
    tunnel->setLeftover(forTheAdministrator());
    EXPECT_EQ(model.alert(), AppAlert::leftBehindAdministrator(kCommand));

    tunnel->setLeftover(std::nullopt);
    EXPECT_EQ(model.alert(), std::nullopt) << "a later clean-up removed it";

    tunnel->setLeftover(forTheUser());
    model.setAlert(AppAlert::deviceLimit(3));
    tunnel->setLeftover(std::nullopt);
    EXPECT_EQ(model.alert(), AppAlert::deviceLimit(3));
}

// While the kill switch holds with nothing bringing the tunnel back, the model
// says so until it no longer holds, and raises its alert once each time it
// starts to: "Not now" puts the alert off, not what the model says.
TEST_F(LeftBehindTest, TheKillSwitchAlertFollowsTheConnection) {
    auto& model = bootstrapped();
    tunnel->setKillSwitchHolds(true);
    EXPECT_TRUE(model.killSwitchHolds());
    EXPECT_EQ(model.alert(), AppAlert::killSwitchHolds());

    model.setAlert(std::nullopt);
    tunnel->setStatus(VpnStatus::disconnected);
    EXPECT_EQ(model.alert(), std::nullopt) << "put off, and nothing changed";
    EXPECT_TRUE(model.killSwitchHolds());

    tunnel->setKillSwitchHolds(false);
    EXPECT_FALSE(model.killSwitchHolds());
    tunnel->setKillSwitchHolds(true);
    EXPECT_EQ(model.alert(), AppAlert::killSwitchHolds()) << "it holds again";
    tunnel->setKillSwitchHolds(false);
    EXPECT_EQ(model.alert(), std::nullopt) << "the tunnel is back or the rule went off";

    tunnel->setKillSwitchHolds(true);
    model.setAlert(AppAlert::deviceLimit(3));
    tunnel->setKillSwitchHolds(false);
    EXPECT_EQ(model.alert(), AppAlert::deviceLimit(3));
}

// The model on the tunnel controller over the VPN service stand-in.
class ControllerLeftBehindTest : public LeftBehindTest {
protected:
    void SetUp() override {
        LeftBehindTest::SetUp();
        connection = useControllerOver(vpnSystem, keychain);
    }

    tovani::platform::FakeVpnSystem vpnSystem{clock};
    tovani::platform::MemoryKeychain keychain;
    tovani::platform::FakeVpnConnection* connection = nullptr;
};

// What the VPN connection says its end left reaches the model through the
// tunnel controller, also when the status stays the same.
TEST_F(ControllerLeftBehindTest, TheConnectionsLeftoverReachesTheModel) {
    auto& model = bootstrapped();
    ASSERT_EQ(connection->status(), VpnStatus::disconnected);

    connection->simulateLeftover(forTheAdministrator());
    ASSERT_TRUE(runUntil([&] { return model.alert().has_value(); }, 1s));
    EXPECT_EQ(model.alert(), AppAlert::leftBehindAdministrator(kCommand));
    EXPECT_EQ(model.tunnel().leftover(), forTheAdministrator());

    ASSERT_FALSE(connection->startVPNTunnel({}));
    EXPECT_TRUE(runUntil([&] { return !model.alert(); }, 1s)) << "a start removes it";
    EXPECT_EQ(model.tunnel().leftover(), std::nullopt);
}

} // namespace
