/*
 * Takes a tunnel from install to removal through the controller, a Linux VPN service object and a
 * provider program, so a question such as activeConfig() travels to the provider and back.
 * launchApp() builds a system and a controller over the same folders at each call, which lets one
 * test drop its first app run and have a second find the tunnel still up. The two later tests use
 * the system keychain instead of the in-memory one, and move to a private keyring copy where their
 * cleanup could reach other tunnels' items. A start returns before the tunnel is up, so the tests
 * wait through reaches() before they check anything that needs a connection.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "app-core/tunnel_controller.h"
#include "platform/netext/linux/linux_vpn_system.h"
#include "platform/testing/memory_keychain.h"
#include "platform/runtime/real_clock.h"
#include "platform/keychain/system_keychain.h"
#include "platform/tests/keychain_test_support.h"
#include "testsupport/provider_sandbox.h"
#include "testsupport/rerun_test.h"
#include "testsupport/run_sync.h"
#include "tunnel-shared/running_state_items.h"

using namespace std::chrono_literals;
using namespace tovani::platform;
using tovani::app_core::TrafficBytes;
using tovani::app_core::TunnelController;
using tovani::testing::runSync;
using tovani::testing::waitUntil;
using tovani::tunnel_shared::RunningStateItems;
using tovani::tunnel_shared::SharedVpnStateVault;

namespace {

const QString kProvider = QStringLiteral("app.tovani.Tovani.SystemTunnel");
// Holds a JSON escape (the raw string keeps the backslash and the n apart) and a non-ASCII letter:
// both must come back from activeConfig() unchanged.
const QString kPrimary = QStringLiteral(R"({"outbounds":[{"tag":"proxy","n":1}],"x":"é\n"})");
// Differs from the others in n alone, so comparing activeConfig() with these texts tells which one
// the provider runs.
const QString kSecond = QStringLiteral(R"({"outbounds":[{"tag":"proxy","n":2}]})");
const QString kThird = QStringLiteral(R"({"outbounds":[{"tag":"proxy","n":3}]})");

// Serves as the controller's activation step and agrees at once; a false here would make prepare()
// end with false.
QCoro::Task<bool> activated() {
    co_return true;
}

// The controller over the real VPN service stand-in and the real provider
// program with its simulated engine, in folders of the test's own.
class TunnelEndToEndTest : public ::testing::Test, protected tovani::testing::ProviderSandbox {
protected:
    // A fatal failure in SetUp() keeps the test body from running, so no test works in a sandbox
    // that is not valid.
    void SetUp() override { ASSERT_TRUE(isValid()); }

    // What the app holds during one of its runs.
    struct AppRun {
        // Declared before the controller, which refers to it: at the end of a scope members go in
        // reverse order, so the controller goes first.
        std::unique_ptr<LinuxVpnSystem> system;
        std::unique_ptr<TunnelController> controller;
    };

    // The folders and the keychain belong to the fixture and not to the run, so a second call sees
    // the configuration, the stored state and the provider that the first one left.
    AppRun launchApp() {
        LinuxVpnSystem::Options options;
        options.dataFolder = data.path();
        options.runtimeFolder = runtimeFolder();
        options.providerProgram = QStringLiteral(TOVANI_TUNNEL_PROGRAM);
        AppRun run;
        run.system = std::make_unique<LinuxVpnSystem>(options);
        run.controller = std::make_unique<TunnelController>(
            *run.system, RealClock::shared(), SharedVpnStateVault(keychain, std::nullopt),
            kProvider, [] { return activated(); });
        return run;
    }

    // The tunnel's session, as a second look at the preferences finds it.
    static VpnConnection* sessionOf(VpnSystem& system) {
        // Null stands both for a load that brought no result and for an empty list. The first
        // manager will do, as the test installs just one.
        const auto loaded = runSync(system.loadAllFromPreferences());
        return loaded && !loaded->managers.isEmpty() ? loaded->managers.first()->connection()
                                                     : nullptr;
    }

    // Looks at the status the controller holds, not at the connection, so success means the change
    // has come through to the controller.
    static bool reaches(const TunnelController& controller, VpnStatus status) {
        return waitUntil([&] { return controller.status() == status; }, 20s);
    }

    MemoryKeychain keychain;
};

TEST_F(TunnelEndToEndTest, InstallsStartsQueriesStopsAndFindsARunningTunnelAgain) {
    auto app = launchApp();
    auto& controller = *app.controller;
    // Nothing is installed in the fresh folders, so the load finds no configuration and the
    // controller stays without a manager.
    ASSERT_TRUE(runSync(controller.refresh()));
    EXPECT_FALSE(controller.hasManager());

    ASSERT_TRUE(runSync(controller.prepare()).value_or(false));
    ASSERT_TRUE(reaches(controller, VpnStatus::disconnected));

    // Two optionals are nested here: the outer one is empty when no result came, the inner one
    // when the start met no error. A good start is therefore a filled outer and an empty inner
    // one.
    const auto error = runSync(controller.start(kPrimary, {kSecond, kThird}, false));
    ASSERT_TRUE(error);
    ASSERT_FALSE(*error) << localizedDescription(**error).toStdString();
    ASSERT_TRUE(reaches(controller, VpnStatus::connected));
    ASSERT_TRUE(controller.connectedAt());

    EXPECT_TRUE(runSync(controller.isRunning()).value_or(false));
    EXPECT_EQ(runSync(controller.activeConfig()), kPrimary);
    EXPECT_EQ(runSync(controller.trafficBytes()), TrafficBytes{});
    EXPECT_EQ(runSync(controller.blockedBytes()), 0);
    EXPECT_EQ(runSync(controller.failoverEvents(0)), QList<QJsonObject>{});

    // The provider fails over to the next fallback by itself.
    auto* session = sessionOf(*app.system);
    ASSERT_TRUE(session);
    // Goes to the connection directly, with an empty reply handler. The call returns an error when
    // it refuses the message, so an empty result means it was taken.
    ASSERT_FALSE(session->sendProviderMessage(R"({"action":"simulateEngineFailure"})", {}));
    QList<QJsonObject> events;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Both conditions count, since the event may be listed before the tunnel is up again.
            // The list stays in the outer variable for the checks below.
            events = runSync(controller.failoverEvents(0)).value_or(QList<QJsonObject>{});
            return !events.isEmpty() && controller.status() == VpnStatus::connected;
        },
        20s));
    EXPECT_EQ(runSync(controller.activeConfig()), kSecond);
    ASSERT_EQ(events.size(), 1);
    // Sequence numbers begin at 1 and the argument is exclusive: asking after 0 gives event 1,
    // asking after 1 gives an empty list.
    EXPECT_EQ(events.first().value(QStringLiteral("sequence")).toInteger(), 1);
    EXPECT_EQ(runSync(controller.failoverEvents(1)), QList<QJsonObject>{});

    ASSERT_TRUE(runSync(controller.reload(kThird, {kPrimary})));
    EXPECT_EQ(runSync(controller.activeConfig()), kThird);
    ASSERT_TRUE(runSync(controller.setFallbacks({kSecond})));
    EXPECT_EQ(controller.status(), VpnStatus::connected);

    ASSERT_TRUE(runSync(controller.stop()));
    ASSERT_TRUE(reaches(controller, VpnStatus::disconnected));
    EXPECT_FALSE(controller.connectedAt());
    // The fallback value is true so that a missing result fails the check too.
    EXPECT_FALSE(runSync(controller.isRunning()).value_or(true));
    EXPECT_EQ(runSync(controller.activeConfig()), QString());

    // Started again, the tunnel outlives this run of the app.
    ASSERT_FALSE(runSync(controller.start(kPrimary, {kSecond}, true)).value_or(std::nullopt));
    ASSERT_TRUE(reaches(controller, VpnStatus::connected));
    const auto connectedAt = controller.connectedAt();
    // Drops the controller and the system without a stop(), as when the app quits; the provider
    // has to carry on alone.
    app = {};

    auto next = launchApp();
    std::vector<VpnStatus> reported;
    // Set before refresh(), which reports the status it finds. The check below wants that one
    // report and no second.
    next.controller->setOnStatusChange([&](VpnStatus status) { reported.push_back(status); });
    ASSERT_TRUE(runSync(next.controller->refresh()));
    EXPECT_EQ(next.controller->status(), VpnStatus::connected);
    EXPECT_EQ(reported, std::vector{VpnStatus::connected});
    // The same time as in the first run: it belongs to the tunnel and not to the moment this
    // controller found it.
    EXPECT_EQ(next.controller->connectedAt(), connectedAt);
    EXPECT_EQ(runSync(next.controller->activeConfig()), kPrimary);

    ASSERT_TRUE(runSync(next.controller->remove()));
    EXPECT_FALSE(next.controller->hasManager());
    // QDir::System covers sockets, FIFOs and device files on Unix. The provider may take a moment
    // to leave after remove() has returned, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return QDir(runtimeFolder()).isEmpty(QDir::System); }, 20s));
}

} // namespace

// The controller as the core model builds it when given none: keychain-vault
// mode over the real secret service, with the build's own shared group.
TEST_F(TunnelEndToEndTest, TheDefaultControllerKeepsTheStateInTheSecretService) {
    // Its start removes what the providers of other tunnels kept, other tests' among them.
    if (tovani::testing::secretServiceTestsEnabled() && !tovani::testing::isPrivateKeyringCopy()) {
        tovani::testing::rerunInPrivateKeyring();
        return;
    }
    const SharedVpnStateVault vault(systemKeychain(), SharedVpnStateVault::configuredAccessGroup());
    const auto before = vault.load();
    if (!before.ok()) {
        GTEST_SKIP() << "no secret service answers (run under scripts/with-keyring.sh)";
    }
    // A start would overwrite this state and the stop would delete it, so a filled vault ends the
    // test before either.
    if (before.value()) {
        GTEST_SKIP() << "a tunnel state is stored in this keyring; it is left alone";
    }
    LinuxVpnSystem::Options options;
    options.dataFolder = data.path();
    options.runtimeFolder = runtimeFolder();
    options.providerProgram = QStringLiteral(TOVANI_TUNNEL_PROGRAM);
    LinuxVpnSystem system(options);
    TunnelController controller(system, RealClock::shared(), vault);

    // No prepare() came first: start() finds no configuration, makes one and saves it itself.
    const auto error = runSync(controller.start(kPrimary, {kSecond}, false));
    ASSERT_TRUE(error);
    ASSERT_FALSE(*error) << localizedDescription(**error).toStdString();
    ASSERT_TRUE(reaches(controller, VpnStatus::connected));
    EXPECT_EQ(runSync(controller.activeConfig()), kPrimary) << "the provider read the shared item";
    EXPECT_EQ(vault.load().value(), tovani::tunnel_shared::VpnPersistedState(kPrimary, {kSecond}));

    ASSERT_TRUE(runSync(controller.stop()));
    ASSERT_TRUE(reaches(controller, VpnStatus::disconnected));
    // Needs no wait, because stop() returns only after its deletion has run.
    EXPECT_FALSE(vault.load().value()) << "the stop deleted it";
}

// What the providers keep of their tunnels, in the real secret service, goes
// with the tunnels: a stop asked for removes its own, a start the items of
// tunnels an earlier sign-in left, and the removal a sign-out or an account
// deletion runs every one.
TEST_F(TunnelEndToEndTest, WhatTheProvidersKeptGoesWithTheirTunnels) {
    if (!tovani::testing::secretServiceTestsEnabled()) {
        GTEST_SKIP() << tovani::testing::kSecretServiceSkipMessage;
    }
    // The removals reach every tunnel's item: other tests' providers keep none here.
    if (!tovani::testing::isPrivateKeyringCopy()) {
        tovani::testing::rerunInPrivateKeyring();
        return;
    }
    // Hides the fixture's in-memory keychain of the same name; the provider is another process and
    // could not see items kept there.
    auto& keychain = systemKeychain();
    const RunningStateItems items(keychain);
    const auto kept = [&](const QString& tunnel) {
        return keychain.copyMatching(items.query(tunnel), nullptr) == keychain_status::success;
    };
    const QString earlier = QStringLiteral("an-earlier-sign-ins-tunnel");
    // No configuration has this identifier, which makes the item a leftover. Its content does not
    // matter to the checks.
    ASSERT_EQ(keychain.add(items.query(earlier), "{}"), keychain_status::success);

    auto app = launchApp();
    // Replaces the controller from launchApp(), whose vault uses the in-memory keychain, so that
    // the cleanup works on the system keychain.
    app.controller = std::make_unique<TunnelController>(*app.system, RealClock::shared(),
                                                        SharedVpnStateVault(keychain, std::nullopt),
                                                        kProvider, [] { return activated(); });
    auto& controller = *app.controller;
    const auto connect = [&] {
        const auto error = runSync(controller.start(kPrimary, {kSecond}, false));
        ASSERT_TRUE(error);
        ASSERT_FALSE(*error) << localizedDescription(**error).toStdString();
        ASSERT_TRUE(reaches(controller, VpnStatus::connected));
    };

    connect();
    const auto loaded = runSync(app.system->loadAllFromPreferences());
    ASSERT_TRUE(loaded && loaded->managers.size() == 1);
    const QString tunnel = loaded->managers.first()->identifier();
    EXPECT_TRUE(kept(tunnel)) << "kept while it runs";
    EXPECT_FALSE(kept(earlier)) << "a tunnel that is gone";

    ASSERT_TRUE(runSync(controller.stop()));
    ASSERT_TRUE(reaches(controller, VpnStatus::disconnected));
    EXPECT_FALSE(kept(tunnel)) << "a disconnect leaves nothing to resume";

    // The stop left the configuration installed, so this start runs under the same identifier as
    // before.
    connect();
    ASSERT_TRUE(kept(tunnel));
    // Added after the start, whose own cleanup would have taken it; now only remove() can be what
    // deletes it.
    ASSERT_EQ(keychain.add(items.query(earlier), "{}"), keychain_status::success);
    ASSERT_TRUE(runSync(controller.remove()));
    EXPECT_FALSE(kept(tunnel));
    EXPECT_FALSE(kept(earlier));
    EXPECT_TRUE(waitUntil([&] { return QDir(runtimeFolder()).isEmpty(QDir::System); }, 20s));
    EXPECT_FALSE(kept(tunnel)) << "nor does the provider keep it again on its way out";
}
