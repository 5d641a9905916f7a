/*
 * Checks when a tunnel that went down is brought back, by killing, failing or stopping real
 * provider processes and watching what follows. Seven tests build two systems over the same
 * folders: one plays the app, which installs and starts the tunnel, and the other feeds an
 * in-process supervisor that has to notice the end by itself. The remaining two let the app launch
 * the supervisor program and follow it through its lock file. Supervisor signals land in a list of
 * ends and in flags, and the tests poll these together with the connection status, the provider's
 * pid and the state kept in the secret service. A test calls begin() before it relies on the
 * supervisor, and turns the rule off before a final stop.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>

#include <csignal>

#include "platform/netext/linux/on_demand_supervisor.h"
#include "platform/netext/linux/supervisor_record.h"
#include "platform/runtime/real_clock.h"
#include "platform/keychain/system_keychain.h"
#include "testsupport/provider_sandbox.h"
#include "testsupport/run_sync.h"
#include "tunnel-shared/running_state_items.h"

using namespace std::chrono_literals;
using namespace tovani::platform;
using tovani::testing::runSync;
using tovani::testing::waitUntil;
using tovani::tunnel_shared::RunningStateItems;

namespace {

// The two configurations differ only in "n", which is enough for activeConfig() to tell which one
// the engine runs. The comparison is on the whole string, so the spacing here matters.
const QString kPrimary = QStringLiteral(R"({"outbounds":[{"tag":"proxy","n":1}]})");
const QString kSecond = QStringLiteral(R"({"outbounds":[{"tag":"proxy","n":2}]})");

// The app's VPN service and the supervisor's own, over the real provider
// program (simulated engine) and its real sockets, in folders of the test's own.
class OnDemandSupervisorTest : public ::testing::Test, protected tovani::testing::ProviderSandbox {
protected:
    void SetUp() override {
        // The probe item need not exist. Only the status for an absent service skips the test; a
        // plain "not found" lets it go on.
        ASSERT_TRUE(isValid());
        // The provider keeps what it runs in the secret service.
        if (systemKeychain().copyMatching({"tovani.test", "probe", "tovani.test"}, nullptr) ==
            keychain_status::notAvailable) {
            GTEST_SKIP() << "no secret service answers (run under scripts/with-keyring.sh)";
        }
    }

    void TearDown() override {
        // A supervisor program a failed test left running goes first.
        if (const auto pid = supervisorPid()) {
            ::kill(pid_t(pid), SIGKILL);
        }
    }

    // The running supervisor program's pid (from its lock), or 0.
    qint64 supervisorPid() const {
        // A lock file can outlive its process, so the pid read from it counts only if kill() with
        // signal 0, which delivers nothing, finds that process.
        qint64 pid = 0;
        QString host, application;
        if (!QLockFile(lockPath()).getLockInfo(&pid, &host, &application) || pid <= 0 ||
            ::kill(pid_t(pid), 0) != 0) {
            return 0;
        }
        return pid;
    }

    // Systems built from these options share their folders, which is how the supervisor's system
    // gets to see a tunnel the app's system installed. No supervisor program is set here; the
    // tests that want the app to launch one add it.
    LinuxVpnSystem::Options options() const {
        LinuxVpnSystem::Options options;
        options.dataFolder = data.path();
        options.runtimeFolder = runtimeFolder();
        options.providerProgram = QStringLiteral(TOVANI_TUNNEL_PROGRAM);
        options.configFolder = data.filePath(QStringLiteral("config"));
        return options;
    }

    // Nothing is stored until setOnDemand() saves, so it comes last and carries the protocol and
    // the enabled flag with it.
    std::shared_ptr<TunnelProviderManager> install(VpnSystem& system, bool onDemand) {
        auto manager = system.makeManager();
        manager->setProtocolConfiguration(TunnelProviderProtocol{
            QStringLiteral("app.tovani.Tovani.SystemTunnel"), QStringLiteral("Tovani"), {}, true});
        manager->setEnabled(true);
        setOnDemand(*manager, onDemand);
        return manager;
    }

    // As the tunnel controller does it.
    void setOnDemand(TunnelProviderManager& manager, bool onDemand) {
        manager.setOnDemandRules(onDemand ? QList{OnDemandRule::connectOnAnyInterface()}
                                          : QList<OnDemandRule>{});
        manager.setOnDemandEnabled(onDemand);
        // Two things are checked: that the save delivered an outcome at all, and that this outcome
        // holds no error. A failed ASSERT in a helper leaves only the helper, and the test body
        // carries on.
        const auto saved = runSync(manager.saveToPreferences());
        ASSERT_TRUE(saved && !*saved);
    }

    void startAndWaitConnected(VpnConnection* connection) {
        // Starts on kPrimary with kSecond as the single fallback, so the first engine failure has
        // somewhere to go and the second has not. A value returned here is a refusal, and its
        // description goes into the failure message.
        const auto refused =
            connection->startVPNTunnel({{QStringLiteral("config"), kPrimary},
                                        {QStringLiteral("fallbacks"), QStringList{kSecond}}});
        ASSERT_FALSE(refused) << refused->localizedDescription.toStdString();
        ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::connected; }));
    }

    // The pid of the provider answering for `manager`, or 0.
    qint64 providerPid(const TunnelProviderManager& manager) const {
        return ProviderSandbox::providerPid(manager.identifier());
    }

    // Kills the provider and waits until the app saw its tunnel go down.
    void killProvider(const TunnelProviderManager& manager, qint64* pid) {
        *pid = providerPid(manager);
        // A pid of 0 must not reach kill(), where it would signal the test's own process group.
        // The pid goes out through a pointer because ASSERT macros need a function returning void.
        ASSERT_GT(*pid, 0);
        // Returns once the signal is sent. A caller that needs the tunnel down waits for an entry
        // in `ended` or for appSawItDown().
        ASSERT_EQ(::kill(pid_t(*pid), SIGKILL), 0);
    }

    // The supervisor's own connection may hear of an end before the app's does.
    static bool appSawItDown(const TunnelProviderManager& manager) {
        return waitUntil([&] { return manager.connection()->status() == VpnStatus::disconnected; });
    }

    // Status alone proves nothing, since right after a kill the app may still read "connected"
    // from the old provider. A live pid other than `killedPid` shows that a new process answers.
    bool cameBack(const TunnelProviderManager& manager, qint64 killedPid) {
        return waitUntil([&] {
            if (manager.connection()->status() != VpnStatus::connected) {
                return false;
            }
            const auto pid = providerPid(manager);
            return pid != 0 && pid != killedPid;
        });
    }

    // The provider's answer to an action; empty when none came.
    QJsonObject ask(VpnConnection* connection, const QString& action) {
        // Shared with the callback, so a reply that arrives after the wait has given up still
        // writes to live memory.
        auto reply = std::make_shared<std::optional<QByteArray>>();
        const auto message = QJsonDocument(QJsonObject{{QStringLiteral("action"), action}});
        // A reply without data is stored as "-". That ends the wait, and since it is not JSON the
        // caller gets an empty object, the same as when sending fails or no reply comes.
        if (connection->sendProviderMessage(
                message.toJson(QJsonDocument::Compact),
                [reply](std::optional<QByteArray> data) { *reply = data.value_or("-"); })) {
            return {};
        }
        waitUntil([&] { return reply->has_value(); });
        return QJsonDocument::fromJson(reply->value_or(QByteArray())).object();
    }
    // Gives an empty string when there is no answer, so a comparison with kPrimary or kSecond
    // fails instead of passing by accident.
    QString activeConfig(VpnConnection* connection) {
        return ask(connection, QStringLiteral("activeConfig"))
            .value(QStringLiteral("config"))
            .toString();
    }

    QString lockPath() const { return QDir(runtimeFolder()).filePath("supervisor.lock"); }

    // One tunnelEnded signal. `restarting` is the supervisor's decision at that moment; a rule
    // turned off later can still cancel the restart.
    struct Ended {
        QString identifier;
        bool restarting;
    };
    // Whether the secret service holds what the provider of `manager` kept of its tunnel.
    static bool keptState(const TunnelProviderManager& manager) {
        // Only the status matters, so no result is requested. Any status other than success reads
        // as "not kept".
        return systemKeychain().copyMatching(
                   RunningStateItems(systemKeychain()).query(manager.identifier()), nullptr) ==
               keychain_status::success;
    }

    // A supervisor of `system` that records the tunnels it saw end, and in
    // `idle`, when given, whether it found nothing left to supervise. It
    // removes what a tunnel it leaves down ran as the supervisor program does.
    std::unique_ptr<OnDemandSupervisor> supervise(LinuxVpnSystem& system,
                                                  OnDemandSupervisor::Options timing,
                                                  QList<Ended>& ended, bool* idle = nullptr) {
        // `system`, `ended` and `idle` are held by reference, so a test declares them before the
        // supervisor and they are destroyed after it.
        auto supervisor = std::make_unique<OnDemandSupervisor>(
            system, RealClock::shared(), timing, [](const QString& identifier) {
                return RunningStateItems(systemKeychain()).remove(identifier);
            });
        // With the supervisor as context object too, the connection goes away together with it.
        QObject::connect(supervisor.get(), &OnDemandSupervisor::tunnelEnded, supervisor.get(),
                         [&ended](const QString& identifier, bool restarting) {
                             ended.append({identifier, restarting});
                         });
        if (idle) {
            QObject::connect(supervisor.get(), &OnDemandSupervisor::idle, supervisor.get(),
                             [idle] { *idle = true; });
        }
        return supervisor;
    }

    // The first two values are the pauses before a restart, kept short so that it falls well
    // within a wait. Tests that must act during the pause pass 500ms or 1h instead.
    static constexpr OnDemandSupervisor::Options kQuick{50ms, 200ms, 30s};
};

} // namespace

// Runs the same kill with and without the rule. Each pass has its own systems and supervisor and
// removes its manager at the end, so the second pass does not meet the first one's tunnel.
TEST_F(OnDemandSupervisorTest, AKilledProviderComesBackOnlyUnderTheRule) {
    for (const bool onDemand : {true, false}) {
        SCOPED_TRACE(onDemand ? "rule on" : "rule off");
        LinuxVpnSystem app(options());
        LinuxVpnSystem own(options());
        QList<Ended> ended;
        bool idle = false;
        const auto supervisor = supervise(own, kQuick, ended, &idle);
        const auto manager = install(app, onDemand);
        ASSERT_TRUE(runSync(supervisor->begin(false)));
        startAndWaitConnected(manager->connection());

        // Kept so that cameBack() can tell the new provider from the killed one.
        qint64 killed = 0;
        killProvider(*manager, &killed);
        ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
        EXPECT_EQ(ended.first().identifier, manager->identifier());
        EXPECT_EQ(ended.first().restarting, onDemand);
        // Under the rule there are two ends: the kill, reported as restarting, and then the stop,
        // reported as final. Without it the kill is the only end, and the tunnel must stay down.
        if (onDemand) {
            ASSERT_TRUE(cameBack(*manager, killed));
            EXPECT_EQ(activeConfig(manager->connection()), kPrimary) << "it resumed what ran";
            // A tunnel that is up again under the rule is still something to supervise.
            EXPECT_FALSE(idle);
            // The user's stop: the rule goes off first, then the tunnel stops.
            setOnDemand(*manager, false);
            manager->connection()->stopVPNTunnel();
            ASSERT_TRUE(waitUntil([&] { return ended.size() == 2; }));
            EXPECT_FALSE(ended.last().restarting);
        } else {
            EXPECT_TRUE(appSawItDown(*manager));
            EXPECT_EQ(providerPid(*manager), 0);
        }
        EXPECT_TRUE(waitUntil([&] { return idle; })) << "nothing is left to supervise";
        runSync(manager->removeFromPreferences());
    }
}

// Each row ends a running tunnel in one way and says whether its kept state should survive. That
// state is what a restart resumes from, so it may stay only for the row where the tunnel comes
// back.
TEST_F(OnDemandSupervisorTest, WhatATunnelRanIsKeptOnlyWhileItMayBeBroughtBack) {
    enum class End { stopAsked, killed, killedThenRuleOff };
    struct Case {
        const char* name;
        bool onDemand;
        End end;
        bool kept;
    };
    const std::vector<Case> cases{
        {"a stop asked for, without the rule", false, End::stopAsked, false},
        {"a stop asked for, the rule still stored", true, End::stopAsked, false},
        {"killed under the rule and brought back", true, End::killed, true},
        {"killed without the rule: left down", false, End::killed, false},
        {"killed, then the rule went off while the restart waited", true, End::killedThenRuleOff,
         false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        LinuxVpnSystem app(options());
        LinuxVpnSystem own(options());
        QList<Ended> ended;
        bool idle = false;
        // Pauses of 500ms instead of kQuick's 50ms leave time to turn the rule off before the
        // restart in the last row.
        const auto supervisor = supervise(own, {500ms, 500ms, 30s}, ended, &idle);
        const auto manager = install(app, row.onDemand);
        ASSERT_TRUE(runSync(supervisor->begin(false)));
        startAndWaitConnected(manager->connection());
        EXPECT_TRUE(keptState(*manager)) << "kept while it runs";

        // Stays 0 in the rows that ask for a stop; cameBack() reads it only in the `kept` row,
        // which does kill.
        qint64 killed = 0;
        if (row.end == End::stopAsked) {
            manager->connection()->stopVPNTunnel();
        } else {
            killProvider(*manager, &killed);
        }
        ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
        // The end is first reported as restarting because the rule was still on. Turning it off
        // must then cancel the waiting restart, and `idle` shows that the supervisor has dealt
        // with the change before the state is checked.
        if (row.end == End::killedThenRuleOff) {
            ASSERT_TRUE(ended.first().restarting);
            setOnDemand(*manager, false);
            ASSERT_TRUE(waitUntil([&] { return idle; }));
        }
        if (row.kept) {
            ASSERT_TRUE(cameBack(*manager, killed));
        } else {
            EXPECT_TRUE(appSawItDown(*manager));
            EXPECT_EQ(providerPid(*manager), 0);
        }
        EXPECT_EQ(keptState(*manager), row.kept);

        // Brings the rows to the same finish. Only the `kept` row still has a tunnel to stop here,
        // and its state must now go as well.
        setOnDemand(*manager, false);
        manager->connection()->stopVPNTunnel();
        EXPECT_TRUE(appSawItDown(*manager));
        EXPECT_FALSE(keptState(*manager)) << "a stop asked for leaves nothing behind";
        runSync(manager->removeFromPreferences());
    }
}

// Follows the waiting restart to its cancellation: the end is announced as restarting, the rule
// goes off within the 500ms pause, and the supervisor must turn idle without launching a provider.
TEST_F(OnDemandSupervisorTest, ARuleTurnedOffWhileARestartWaitsLeavesNothingToSupervise) {
    LinuxVpnSystem app(options());
    LinuxVpnSystem own(options());
    QList<Ended> ended;
    bool idle = false;
    const auto supervisor = supervise(own, {500ms, 500ms, 30s}, ended, &idle);
    const auto manager = install(app, true);
    ASSERT_TRUE(runSync(supervisor->begin(false)));
    startAndWaitConnected(manager->connection());

    qint64 killed = 0;
    killProvider(*manager, &killed);
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    ASSERT_TRUE(ended.first().restarting);
    setOnDemand(*manager, false);
    EXPECT_TRUE(waitUntil([&] { return idle; })) << "nothing is left to supervise";
    EXPECT_EQ(providerPid(*manager), 0) << "the tunnel stays down";
    runSync(manager->removeFromPreferences());
}

// Fails the engine twice. The first failure moves the provider from kPrimary to kSecond within the
// same process; the second finds no fallback and ends the tunnel, which the supervisor then
// restarts.
TEST_F(OnDemandSupervisorTest, AnEngineThatDiesForGoodIsStartedAgainOnWhatItLastRan) {
    LinuxVpnSystem app(options());
    LinuxVpnSystem own(options());
    QList<Ended> ended;
    const auto supervisor = supervise(own, kQuick, ended);
    const auto manager = install(app, true);
    ASSERT_TRUE(runSync(supervisor->begin(false)));
    startAndWaitConnected(manager->connection());
    // The answer is dropped, as the effect is checked through later questions and signals.
    const auto failEngine = [&] {
        ask(manager->connection(), QStringLiteral("simulateEngineFailure"));
    };

    failEngine();
    // Both conditions are polled together, because during the switch the engine may be stopped or
    // still report the old configuration.
    ASSERT_TRUE(waitUntil([&] {
        return ask(manager->connection(), QStringLiteral("isRunning"))
                   .value(QStringLiteral("running"))
                   .toBool() &&
               activeConfig(manager->connection()) == kSecond;
    })) << "the provider failed over by itself";
    // A failover inside the provider is not an end of the tunnel, so the supervisor must not have
    // reported one.
    EXPECT_TRUE(ended.isEmpty());
    // No fallback is left: the tunnel ends on its own.
    failEngine();
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    EXPECT_TRUE(ended.first().restarting);
    // The size check rules out a restart that ended again: the second failure has to remain the
    // only end.
    ASSERT_TRUE(waitUntil([&] {
        return ended.size() == 1 && manager->connection()->status() == VpnStatus::connected;
    }));
    // The tunnel was started on kPrimary, so finding kSecond shows that the restart resumed what
    // ran last, not what was first asked for.
    EXPECT_EQ(activeConfig(manager->connection()), kSecond);

    setOnDemand(*manager, false);
    manager->connection()->stopVPNTunnel();
    EXPECT_TRUE(
        waitUntil([&] { return manager->connection()->status() == VpnStatus::disconnected; }));
}

// The rule stays stored throughout, so only the way the tunnel ended can keep the supervisor from
// restarting it.
TEST_F(OnDemandSupervisorTest, AStopSomeClientAskedForIsNotUndone) {
    LinuxVpnSystem app(options());
    LinuxVpnSystem own(options());
    QList<Ended> ended;
    const auto supervisor = supervise(own, kQuick, ended);
    const auto manager = install(app, true);
    ASSERT_TRUE(runSync(supervisor->begin(false)));
    startAndWaitConnected(manager->connection());

    // Stopped with the rule still stored.
    manager->connection()->stopVPNTunnel();
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    EXPECT_FALSE(ended.first().restarting);
    ASSERT_TRUE(appSawItDown(*manager));
    supervisor->networkReturned();
    // Passes by timing out: the status has to stay "disconnected" for the full 300ms, which is
    // longer than either of kQuick's pauses (50ms and 200ms).
    EXPECT_FALSE(waitUntil(
        [&] { return manager->connection()->status() != VpnStatus::disconnected; }, 300ms))
        << "a returning network does not undo the stop";
    EXPECT_EQ(providerPid(*manager), 0);
}

// The tunnel is killed before a supervisor exists, so begin(true) has to find it down and start it
// without having seen it end. The second kill then tests the other early start, through
// networkReturned().
TEST_F(OnDemandSupervisorTest, ComesBackAtLoginAndAsSoonAsTheNetworkReturns) {
    LinuxVpnSystem app(options());
    const auto manager = install(app, true);
    startAndWaitConnected(manager->connection());
    // The session ends with the tunnel killed; nothing supervises it.
    qint64 killed = 0;
    killProvider(*manager, &killed);
    ASSERT_TRUE(
        waitUntil([&] { return manager->connection()->status() == VpnStatus::disconnected; }));

    LinuxVpnSystem own(options());
    // Stays empty through the login start, since the first kill came before this supervisor; the
    // first entry therefore belongs to the second kill.
    QList<Ended> ended;
    // Restarts wait an hour unless the network returns.
    const auto supervisor = supervise(own, {1h, 1h, 30s}, ended);
    ASSERT_TRUE(runSync(supervisor->begin(true)));
    ASSERT_TRUE(cameBack(*manager, killed)) << "brought up at login";
    EXPECT_EQ(activeConfig(manager->connection()), kPrimary);

    killProvider(*manager, &killed);
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    EXPECT_TRUE(ended.first().restarting);
    // Seeing the tunnel down first means that the comeback below is owed to networkReturned() and
    // not to the one-hour pause running out.
    EXPECT_TRUE(appSawItDown(*manager)) << "waiting for its pause";
    supervisor->networkReturned();
    ASSERT_TRUE(cameBack(*manager, killed));

    setOnDemand(*manager, false);
    manager->connection()->stopVPNTunnel();
    EXPECT_TRUE(
        waitUntil([&] { return manager->connection()->status() == VpnStatus::disconnected; }));
}

// As in a trial: the build folder's supervisor and the simulated engine.
TEST_F(OnDemandSupervisorTest, TheProgramRunsWhileTheRuleIsOnWithoutALoginEntryInATrial) {
    // Naming the supervisor program makes the app's system launch it, so no supervisor object is
    // built here and the test can follow it only through its lock and its effects.
    auto appOptions = options();
    appOptions.supervisorProgram = QStringLiteral(TOVANI_SUPERVISOR_PROGRAM);
    LinuxVpnSystem app(appOptions);
    const auto manager = install(app, true);

    QFile entry(data.filePath("config/autostart/tovani-supervisor.desktop"));
    EXPECT_FALSE(entry.exists()) << "it could not work at the next login";
    ASSERT_TRUE(waitUntil([&] { return supervisorPid() != 0; })) << "the supervisor runs";

    startAndWaitConnected(manager->connection());
    qint64 killed = 0;
    killProvider(*manager, &killed);
    ASSERT_TRUE(cameBack(*manager, killed));

    setOnDemand(*manager, false);
    manager->connection()->stopVPNTunnel();
    // The supervisor notices the stop, reads the rule and leaves: slow on a busy machine.
    EXPECT_TRUE(waitUntil([&] { return supervisorPid() == 0; }, 30s)) << "the supervisor left";
    EXPECT_TRUE(appSawItDown(*manager));
}

// The rule turned off while the tunnel runs: the program has nothing left to
// keep up and leaves, though no tunnel ended, so a later end of the tunnel has
// only the app's clean-up.
TEST_F(OnDemandSupervisorTest, TheProgramLeavesOnceTheRuleGoesOffWhileTheTunnelRuns) {
    auto appOptions = options();
    appOptions.supervisorProgram = QStringLiteral(TOVANI_SUPERVISOR_PROGRAM);
    LinuxVpnSystem app(appOptions);
    const auto manager = install(app, true);
    ASSERT_TRUE(waitUntil([&] { return supervisorPid() != 0; })) << "the supervisor runs";
    startAndWaitConnected(manager->connection());

    setOnDemand(*manager, false);
    // Slow on a busy machine; seconds where nothing else runs.
    EXPECT_TRUE(waitUntil([&] { return supervisorPid() == 0; }, 30s)) << "the supervisor left";
    // Read once the program has gone, so it shows that its leaving did not take the tunnel along.
    EXPECT_EQ(manager->connection()->status(), VpnStatus::connected) << "the tunnel stays up";

    manager->connection()->stopVPNTunnel();
    EXPECT_TRUE(appSawItDown(*manager));
}

// Restarts that bring nothing up (what the tunnel ran is gone, so each ends at
// once) end in a give-up the supervisor records for the app; the network's
// return starts a new round, and the tunnel connected again withdraws it.
// Restarts wait an hour unless the network returns, which the test says.
TEST_F(OnDemandSupervisorTest, GivesUpAfterItsRestartsAndRecordsItUntilTheTunnelIsBack) {
    LinuxVpnSystem app(options());
    auto ownOptions = options();
    ownOptions.supervising = true;
    LinuxVpnSystem own(ownOptions);
    QList<Ended> ended;
    // The last value allows two restarts in a round. With pauses of an hour, a restart happens
    // only when the test calls networkReturned().
    const auto supervisor = supervise(own, {1h, 1h, 30s, 2}, ended);
    int gaveUp = 0;
    QObject::connect(supervisor.get(), &OnDemandSupervisor::gaveUp, supervisor.get(),
                     [&gaveUp] { ++gaveUp; });
    const auto manager = install(app, true);
    ASSERT_TRUE(runSync(supervisor->begin(false)));
    startAndWaitConnected(manager->connection());
    // A separate reader on the runtime folder, so it sees what the supervisor stored there and not
    // the supervisor's own memory.
    const SupervisorRecord record(runtimeFolder());
    EXPECT_FALSE(record.gaveUp(manager->identifier()));

    qint64 killed = 0;
    killProvider(*manager, &killed);
    ASSERT_TRUE(waitUntil([&] { return ended.size() == 1; }));
    // Done after the kill, while the first restart still waits: from here on a restart has nothing
    // to resume and ends at once. Success also proves that the state was still kept until now.
    ASSERT_EQ(RunningStateItems(systemKeychain()).remove(manager->identifier()),
              keychain_status::success);
    // A round: each restart ends at once, until the last one is not restarted.
    const auto round = [&](int given) {
        while (gaveUp < given) {
            const auto seen = ended.size();
            supervisor->networkReturned();
            if (!waitUntil([&] { return ended.size() > seen; })) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(round(1));
    EXPECT_TRUE(record.gaveUp(manager->identifier()));
    // The kill, then one end per restart; the last one is not restarted.
    ASSERT_EQ(ended.size(), 3);
    EXPECT_TRUE(ended[0].restarting && ended[1].restarting);
    EXPECT_FALSE(ended[2].restarting);

    ASSERT_TRUE(round(2)) << "the network's return starts a new round";
    // No kill opens this round, so it adds just the ends of its two restarts: 3 + 2 = 5.
    EXPECT_EQ(ended.size(), 5);
    EXPECT_TRUE(record.gaveUp(manager->identifier()));

    // This start passes its configuration along, so it works although the kept state was removed.
    startAndWaitConnected(manager->connection());
    // Polled because the app can see the connection before the supervisor has reacted to it and
    // cleared the record.
    EXPECT_TRUE(waitUntil([&] { return !record.gaveUp(manager->identifier()); }))
        << "withdrawn once the tunnel is back";

    setOnDemand(*manager, false);
    manager->connection()->stopVPNTunnel();
    EXPECT_TRUE(appSawItDown(*manager));
}
