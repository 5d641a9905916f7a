#include <gtest/gtest.h>

#include <QDir>
#include <QLockFile>
#include <QTimer>

#include <algorithm>
#include <csignal>

#include "app-core/tests/engine_sandbox.h"
#include "platform/keychain/system_keychain.h"
#include "platform/netext/linux/on_demand_supervisor.h"
#include "platform/netext/linux/supervisor_record.h"
#include "platform/netext/linux/vpn_preferences_file.h"
#include "platform/runtime/async.h"
#include "platform/testing/virtual_clock.h"
#include "platform/tests/keychain_test_support.h"
#include "testsupport/run_sync.h"
#include "tunnel-shared/running_state_items.h"

using namespace std::chrono_literals;
using namespace tovani::platform;
using tovani::app_core::AppAlert;
using tovani::app_core::AppCoreModel;
using tovani::app_core::Phase;
using tovani::app_core::testing::EngineSandbox;
using tovani::testing::runSync;
using tovani::testing::waitUntil;
using tovani::tunnel_shared::RunningStateItems;

namespace {

// The installed configuration as the engine's preferences file holds it.
std::optional<VpnConfiguration> installedIn(const EngineSandbox& engine) {
    const auto read = VpnPreferencesFile(engine.data.path()).readAll();
    const auto* stored = std::get_if<QList<VpnConfiguration>>(&read);
    return stored && stored->size() == 1 ? std::optional(stored->first()) : std::nullopt;
}

// The supervisor program's part over the engine's folders, with its own
// pauses on a clock of the test's. The app sees it run once it holds the
// program's lock.
struct Supervision {
    static LinuxVpnSystem::Options optionsFor(const EngineSandbox& engine) {
        LinuxVpnSystem::Options own;
        own.dataFolder = engine.data.path();
        own.runtimeFolder = engine.runtimeFolder();
        own.providerProgram = QStringLiteral(TOVANI_TUNNEL_PROGRAM);
        own.helperLog = engine.helperLog();
        own.supervising = true;
        return own;
    }

    explicit Supervision(const EngineSandbox& engine)
        : lock(SupervisorRecord(engine.runtimeFolder()).lockPath()), system(optionsFor(engine)) {
        QObject::connect(&supervisor, &OnDemandSupervisor::tunnelEnded, &supervisor,
                         [this](const QString&, bool restarts) {
                             restarting = restarts;
                             ++ends;
                         });
        QObject::connect(&supervisor, &OnDemandSupervisor::gaveUp, &supervisor,
                         [this] { gaveUp = true; });
        QObject::connect(&supervisor, &OnDemandSupervisor::idle, &supervisor,
                         [this] { idle = true; });
    }

    // Lets each restart the supervisor waits for happen, until it gives up;
    // false when it did not within `restarts`.
    bool untilItGivesUp(int restarts) {
        for (int round = 0; round < restarts && !gaveUp; ++round) {
            const int handled = ends;
            pauses.advance(1min);
            if (!tovani::testing::waitUntil([&] { return gaveUp || ends > handled; }, 30s)) {
                return false;
            }
        }
        return gaveUp;
    }

    // Takes the lock the program holds while it runs.
    bool holdLock() { return lock.tryLock(0); }

    QLockFile lock;
    LinuxVpnSystem system;
    VirtualClock pauses;
    OnDemandSupervisor supervisor{system, pauses, {}, [](const QString& identifier) {
                                      return RunningStateItems(systemKeychain()).remove(identifier);
                                  }};
    std::optional<bool> restarting;
    int ends = 0;
    bool gaveUp = false;
    bool idle = false;
};

// Every phase the model takes, and a sample of it every 0.2 s, from now on,
// each with whether the kill switch held then.
struct PhaseRecord {
    explicit PhaseRecord(const AppCoreModel& model) {
        const auto note = [this, &model] {
            samples.append({model.phase(), model.killSwitchHolds()});
        };
        QObject::connect(&model, &AppCoreModel::phaseChanged, &timer, note);
        QObject::connect(&timer, &QTimer::timeout, &timer, note);
        timer.start(200);
    }

    bool showed(Phase phase) const {
        return std::any_of(samples.begin(), samples.end(),
                           [phase](const auto& sample) { return sample.first == phase; });
    }
    // Disconnected while the kill switch did not say it held: "You're exposed".
    bool showedExposed() const {
        return std::any_of(samples.begin(), samples.end(), [](const auto& sample) {
            return sample.first == Phase::disconnected && !sample.second;
        });
    }

    QTimer timer;
    QList<std::pair<Phase, bool>> samples;
};

// The model over the real provider, without its automatic activities, bootstrapped and
// signed in as `email`; nothing when that fails.
std::unique_ptr<EngineSandbox> signedInWithoutAutomaticActivities(const QString& email) {
    auto engine = std::make_unique<EngineSandbox>(QStringLiteral(TOVANI_TUNNEL_PROGRAM), false);
    if (!engine->isReady() || !runSync(engine->model->bootstrap(), 20s) || !engine->signIn(email)) {
        return nullptr;
    }
    return engine;
}

// The same, connected; nothing when that fails, with the reason as a failure.
std::unique_ptr<EngineSandbox> connectedWithoutAutomaticActivities(const QString& email) {
    auto engine = signedInWithoutAutomaticActivities(email);
    if (!engine) {
        return nullptr;
    }
    if (!runSync(engine->model->connect(), 40s) || engine->model->phase() != Phase::connected) {
        ADD_FAILURE() << "not connected: "
                      << (engine->model->alert() ? engine->model->alert()->id().toStdString()
                                                 : std::string("no alert"));
        return nullptr;
    }
    return engine;
}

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

// The provider dies under the rule and the supervisor's restart waits for
// its pause; "Always on" turned off meanwhile reaches the installed rule at
// once, so the restart leaves the tunnel down and removes what it ran. Turned
// on again while down, the switch starts nothing.
TEST(EngineEndToEndTest, AlwaysOnTurnedOffWhileTheTunnelIsDownKeepsItDown) {
    if (!tovani::testing::secretServiceTestsEnabled()) {
        GTEST_SKIP() << tovani::testing::kSecretServiceSkipMessage;
    }
    const auto sandbox =
        connectedWithoutAutomaticActivities(QStringLiteral("always-on@example.com"));
    ASSERT_TRUE(sandbox);
    auto& engine = *sandbox;
    auto& model = *engine.model;
    ASSERT_TRUE(engine.settings->alwaysOn());

    const auto installed = [&] {
        return installedIn(engine);
    };
    ASSERT_TRUE(installed() && installed()->connectsOnDemand());
    const QString tunnel = installed()->identifier;
    const QDir runtime(engine.runtimeFolder());
    const RunningStateItems items(systemKeychain());
    const auto kept = [&] {
        return systemKeychain().copyMatching(items.query(tunnel), nullptr) ==
               keychain_status::success;
    };
    EXPECT_TRUE(kept()) << "kept while it runs";

    Supervision supervision(engine);
    const auto& restarting = supervision.restarting;
    ASSERT_TRUE(runSync(supervision.supervisor.begin(false)));

    const auto killed = engine.providerPid(tunnel);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(pid_t(killed), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return model.phase() == Phase::disconnected && restarting; }));
    ASSERT_TRUE(*restarting) << "the rule was on when it died";

    ASSERT_TRUE(runSync(model.setAlwaysOn(false), 1s));
    EXPECT_FALSE(engine.settings->alwaysOn());
    ASSERT_TRUE(installed());
    EXPECT_FALSE(installed()->onDemandEnabled);
    EXPECT_TRUE(installed()->onDemandRules.isEmpty());
    EXPECT_FALSE(runtime.exists(tunnel + QStringLiteral(".on-demand"))) << "the kill switch is off";

    // Past the longest pause: the restart finds the rule off and gives up.
    supervision.pauses.advance(1min);
    ASSERT_TRUE(waitUntil([&] { return supervision.idle; })) << "nothing is left to supervise";
    EXPECT_EQ(engine.providerPid(tunnel), 0) << "the tunnel stays down";
    EXPECT_EQ(engine.tunnel->status(), VpnStatus::disconnected);
    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_FALSE(kept()) << "nothing will resume what it ran";

    ASSERT_TRUE(runSync(model.setAlwaysOn(true), 1s));
    EXPECT_TRUE(engine.settings->alwaysOn());
    ASSERT_TRUE(installed());
    EXPECT_FALSE(installed()->connectsOnDemand()) << "the next connect takes it";
    EXPECT_FALSE(runtime.exists(tunnel + QStringLiteral(".on-demand")));
    EXPECT_FALSE(
        waitUntil([&] { return engine.tunnel->status() != VpnStatus::disconnected; }, 300ms))
        << "nothing starts the tunnel";
    EXPECT_EQ(model.phase(), Phase::disconnected);
}

// "Always on" turned on while a connect brings the tunnel up reaches the
// installed rule once it is connected: the kill switch is kept, and a
// provider that dies is started again.
TEST(EngineEndToEndTest, AlwaysOnTurnedOnDuringAConnectBringsADeadProviderBack) {
    if (!tovani::testing::secretServiceTestsEnabled()) {
        GTEST_SKIP() << tovani::testing::kSecretServiceSkipMessage;
    }
    const auto sandbox =
        signedInWithoutAutomaticActivities(QStringLiteral("always-on-later@example.com"));
    ASSERT_TRUE(sandbox);
    auto& engine = *sandbox;
    auto& model = *engine.model;
    engine.settings->setAlwaysOn(false);

    const auto connected = std::make_shared<bool>(false);
    spawn([](AppCoreModel& model, std::shared_ptr<bool> connected) -> QCoro::Task<> {
        co_await model.connect();
        *connected = true;
    }(model, connected));
    // The provider runs; the connect still verifies the route.
    ASSERT_TRUE(waitUntil(
        [&] { return model.phase() == Phase::connecting && engine.tunnel->isActive(); }, 20s));
    ASSERT_TRUE(runSync(model.setAlwaysOn(true), 1s));
    ASSERT_TRUE(waitUntil([&] { return *connected; }, 40s));
    ASSERT_EQ(model.phase(), Phase::connected)
        << (model.alert() ? model.alert()->id().toStdString() : std::string("no alert"));

    ASSERT_TRUE(installedIn(engine));
    EXPECT_TRUE(installedIn(engine)->connectsOnDemand());
    const QString tunnel = installedIn(engine)->identifier;
    EXPECT_TRUE(QDir(engine.runtimeFolder()).exists(tunnel + QStringLiteral(".on-demand")))
        << "the kill switch is on";

    Supervision supervision(engine);
    ASSERT_TRUE(runSync(supervision.supervisor.begin(false)));
    const auto killed = engine.providerPid(tunnel);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(pid_t(killed), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return supervision.restarting.has_value(); }));
    ASSERT_TRUE(*supervision.restarting) << "the rule was on when it died";

    // Past the longest pause: the provider runs again.
    supervision.pauses.advance(1min);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto pid = engine.providerPid(tunnel);
            return pid > 0 && pid != killed && engine.tunnel->status() == VpnStatus::connected;
        },
        20s))
        << "the tunnel came back";

    ASSERT_TRUE(runSync(engine.tunnel->remove(), 20s));
    EXPECT_TRUE(waitUntil([&] { return QDir(engine.runtimeFolder()).isEmpty(QDir::System); }, 20s));
}

// The provider is killed under "Always on": the kill switch drops the traffic
// until the supervisor's restart, and the window says connecting all along,
// never disconnected ("exposed").
TEST(EngineEndToEndTest, AKilledAlwaysOnTunnelReadsConnectingUntilItIsBack) {
    if (!tovani::testing::secretServiceTestsEnabled()) {
        GTEST_SKIP() << tovani::testing::kSecretServiceSkipMessage;
    }
    const auto sandbox = connectedWithoutAutomaticActivities(QStringLiteral("killed@example.com"));
    ASSERT_TRUE(sandbox);
    auto& engine = *sandbox;
    auto& model = *engine.model;
    const QString tunnel = installedIn(engine)->identifier;
    ASSERT_TRUE(QDir(engine.runtimeFolder()).exists(tunnel + QStringLiteral(".on-demand")))
        << "the kill switch is on";

    Supervision supervision(engine);
    ASSERT_TRUE(supervision.holdLock());
    ASSERT_TRUE(runSync(supervision.supervisor.begin(false)));
    PhaseRecord record(model);
    const auto killed = engine.providerPid(tunnel);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(pid_t(killed), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return supervision.restarting.has_value(); }));
    ASSERT_TRUE(*supervision.restarting);
    // The app hears of the end through its own channel, a moment after the supervisor.
    ASSERT_TRUE(waitUntil([&] { return model.phase() != Phase::connected; }));
    EXPECT_EQ(model.phase(), Phase::connecting);

    supervision.pauses.advance(1min);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto pid = engine.providerPid(tunnel);
            return pid > 0 && pid != killed && model.phase() == Phase::connected;
        },
        20s))
        << "the tunnel came back";
    EXPECT_FALSE(record.showed(Phase::disconnected));
    EXPECT_TRUE(record.showed(Phase::connecting));
    EXPECT_FALSE(model.killSwitchHolds());
    EXPECT_EQ(model.alert(), std::nullopt);

    ASSERT_TRUE(runSync(model.disconnect(), 20s));
}

// The provider is killed and no restart brings the tunnel up (what it ran is
// gone from the keychain, so each restart ends at once): once the supervisor
// gives up, the window says the kill switch keeps the traffic blocked, and
// each way out it offers works.
TEST(EngineEndToEndTest, WhenTheSupervisorGivesUpTheWindowSaysTheTrafficIsBlocked) {
    if (!tovani::testing::secretServiceTestsEnabled()) {
        GTEST_SKIP() << tovani::testing::kSecretServiceSkipMessage;
    }
    enum class Way { connect, alwaysOnOff };
    for (const auto way : {Way::connect, Way::alwaysOnOff}) {
        SCOPED_TRACE(way == Way::connect ? "Connect" : "Always on turned off");
        const auto sandbox =
            connectedWithoutAutomaticActivities(QStringLiteral("given-up@example.com"));
        ASSERT_TRUE(sandbox);
        auto& engine = *sandbox;
        auto& model = *engine.model;
        const QString tunnel = installedIn(engine)->identifier;
        const QDir runtime(engine.runtimeFolder());

        Supervision supervision(engine);
        ASSERT_TRUE(supervision.holdLock());
        ASSERT_TRUE(runSync(supervision.supervisor.begin(false)));
        PhaseRecord record(model);
        ASSERT_EQ(::kill(pid_t(engine.providerPid(tunnel)), SIGKILL), 0);
        ASSERT_TRUE(waitUntil([&] { return supervision.ends == 1; }));
        // The app hears of the end through its own channel, a moment after the supervisor.
        ASSERT_TRUE(waitUntil([&] { return model.phase() == Phase::connecting; }))
            << "while the restarts run";
        RunningStateItems(systemKeychain()).remove(tunnel);

        ASSERT_TRUE(supervision.untilItGivesUp(OnDemandSupervisor::Options{}.attempts));
        ASSERT_TRUE(waitUntil([&] {
            return model.killSwitchHolds() && model.alert() == AppAlert::killSwitchHolds();
        }));
        EXPECT_EQ(model.phase(), Phase::disconnected);
        EXPECT_FALSE(record.showedExposed());
        EXPECT_TRUE(runtime.exists(tunnel + QStringLiteral(".on-demand")))
            << "the kill switch still holds";

        if (way == Way::connect) {
            model.setAlert(std::nullopt);
            ASSERT_TRUE(runSync(model.connect(), 40s));
            EXPECT_EQ(model.phase(), Phase::connected);
            EXPECT_TRUE(waitUntil([&] { return !runtime.exists(tunnel + ".gave-up"); }))
                << "the supervisor withdrew its give-up";
            ASSERT_TRUE(runSync(model.disconnect(), 20s));
        } else {
            ASSERT_TRUE(runSync(model.setAlwaysOn(false), 5s));
            EXPECT_FALSE(runtime.exists(tunnel + QStringLiteral(".on-demand")));
            EXPECT_TRUE(waitUntil([&] { return supervision.idle; })) << "the supervisor leaves";
            EXPECT_EQ(model.phase(), Phase::disconnected);
        }
        EXPECT_TRUE(waitUntil([&] { return !model.killSwitchHolds(); }));
        EXPECT_EQ(model.alert(), std::nullopt);
    }
}

// "Always on" turned off while the tunnel runs: the supervisor has nothing
// left to keep up and leaves, though nothing ended.
TEST(EngineEndToEndTest, AlwaysOnTurnedOffWhileConnectedLetsTheSupervisorGo) {
    if (!tovani::testing::secretServiceTestsEnabled()) {
        GTEST_SKIP() << tovani::testing::kSecretServiceSkipMessage;
    }
    const auto sandbox = connectedWithoutAutomaticActivities(QStringLiteral("off@example.com"));
    ASSERT_TRUE(sandbox);
    auto& engine = *sandbox;
    auto& model = *engine.model;

    Supervision supervision(engine);
    ASSERT_TRUE(runSync(supervision.supervisor.begin(false)));
    EXPECT_FALSE(supervision.idle);
    ASSERT_TRUE(runSync(model.setAlwaysOn(false), 5s));
    EXPECT_TRUE(waitUntil([&] { return supervision.idle; })) << "the supervisor leaves";
    EXPECT_EQ(model.phase(), Phase::connected);
    EXPECT_EQ(engine.tunnel->status(), VpnStatus::connected);

    ASSERT_TRUE(runSync(model.disconnect(), 20s));
}

} // namespace
