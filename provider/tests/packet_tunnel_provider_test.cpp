/*
 * Drives a tunnel provider through starts, failovers, app messages and stops, and compares its
 * status, reason, answers and kept state with what each step should leave. Engine delays pass on a
 * virtual clock that moves only when a test advances it, while keychain work runs on a worker
 * queue that tests drain before they look at its outcome. The order of those two steps matters: a
 * start that first has to read its state reaches the engine only after that read, so the queue is
 * drained before the clock moves. The fixture holds the clock, the failover log and the list of
 * seen statuses, and the providers borrow them. Near the end a slow-stopping engine measures how
 * long a requested stop takes, and the simulated engine is tested without a provider.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "platform/testing/memory_keychain.h"
#include "platform/runtime/worker_queue.h"
#include "platform/testing/virtual_clock.h"
#include "provider/packet_tunnel_provider.h"
#include "provider/simulated_engine.h"
#include "provider/tests/held_keychain.h"
#include "testsupport/log_capture.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::platform::MemoryKeychain;
using tovani::platform::VirtualClock;
using tovani::platform::VpnStatus;
using tovani::platform::WorkerQueue;
using tovani::provider::FailoverLog;
using tovani::provider::PacketTunnelProvider;
using tovani::provider::RunningStateStore;
using tovani::provider::SimulatedEngine;
using tovani::testing::HeldKeychain;
using tovani::testing::runSync;
using tovani::testing::waitUntil;
using tovani::tunnel_shared::VpnPersistedState;

namespace {

// The three texts differ only in their number, so comparing an answered configuration with one of
// them tells exactly which is running.
const QString kPrimary = QStringLiteral(R"({"outbounds":[{"tag":"proxy","n":1}]})");
const QString kSecond = QStringLiteral(R"({"outbounds":[{"tag":"proxy","n":2}]})");
const QString kThird = QStringLiteral(R"({"outbounds":[{"tag":"proxy","n":3}]})");
// The simulated engine, like a real one, cannot start on this.
const QString kBroken = QStringLiteral("not a configuration");

// Builds start options that carry the configuration itself, in contrast to the reference form,
// where the provider has to fetch the state through its loader.
QJsonObject inlineOptions(const QString& config, const QStringList& fallbacks) {
    return {{QStringLiteral("config"), config},
            {QStringLiteral("fallbacks"), QJsonArray::fromStringList(fallbacks)}};
}

class PacketTunnelProviderTest : public ::testing::Test {
protected:
    // Passing false leaves the provider with a null engine, and an empty loader leaves it unable
    // to resolve a state reference. The provider uses the fixture's clock and failover log, so it
    // must not outlive the test.
    std::unique_ptr<PacketTunnelProvider>
    makeProvider(bool withEngine = true, PacketTunnelProvider::SharedStateLoader loader = {}) {
        auto provider = std::make_unique<PacketTunnelProvider>(
            clock, failovers, withEngine ? std::make_unique<SimulatedEngine>(clock) : nullptr,
            QStringLiteral("No tunnel engine is set"), std::move(loader));
        // Connected only after construction, so the initial connecting status never lands in the
        // list. The lambda takes the raw pointer because the owning one moves to the caller, which
        // leaves the object's address unchanged. Providers made in the same test share one list.
        QObject::connect(provider.get(), &PacketTunnelProvider::statusChanged,
                         [this, raw = provider.get()] { seen.push_back(raw->status()); });
        return provider;
    }

    // The reply to a message, parsed; an empty object when none came.
    QJsonObject ask(PacketTunnelProvider& provider, const QJsonObject& message) {
        // The result has two levels: the outer optional says whether the task finished, the inner
        // one whether the provider had an answer. Only the outer one is expected here, since
        // having no answer is a valid outcome.
        const auto reply = runSync(
            provider.handleAppMessage(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        EXPECT_TRUE(reply);
        // Remembered apart from the returned object, because an empty object alone cannot tell an
        // empty answer from none.
        replied = reply && *reply;
        return replied ? QJsonDocument::fromJson(**reply).object() : QJsonObject{};
    }
    QJsonObject ask(PacketTunnelProvider& provider, const QString& action) {
        return ask(provider, QJsonObject{{QStringLiteral("action"), action}});
    }

    // Waits for the keychain work the provider asked for.
    static void settleKeychain() {
        // The assertion returns from this helper only, so after a timeout the calling test is
        // marked failed but carries on with its next line.
        ASSERT_TRUE(waitUntil([] { return WorkerQueue::keychain().pending() == 0; }));
    }

    // Declared before the failover log, whose initializer takes its path from this folder.
    QTemporaryDir folder;
    VirtualClock clock;
    FailoverLog failovers{folder.filePath(QStringLiteral("failover.json"))};
    std::vector<VpnStatus> seen;
    bool replied = false;
};

} // namespace

TEST_F(PacketTunnelProviderTest, StartsOnTheGivenTextAndAnswersWithItUnchanged) {
    auto provider = makeProvider();
    // The provider counts as connecting from construction, before any start is asked for.
    EXPECT_EQ(provider->status(), VpnStatus::connecting);
    provider->startTunnel(inlineOptions(kPrimary, {kSecond}));
    clock.advance(100ms);
    EXPECT_EQ(provider->status(), VpnStatus::connected);
    EXPECT_EQ(provider->connectedDate(), clock.date());
    // The text is compared whole, so a configuration that was parsed and written out again with
    // other spacing or key order would fail here.
    EXPECT_EQ(ask(*provider, QStringLiteral("activeConfig")).value(QStringLiteral("config")),
              kPrimary);
    EXPECT_EQ(ask(*provider, QStringLiteral("isRunning")),
              (QJsonObject{{QStringLiteral("running"), true}}));
    EXPECT_EQ(ask(*provider, QStringLiteral("trafficBytes")),
              (QJsonObject{{QStringLiteral("up"), 0}, {QStringLiteral("down"), 0}}));
    EXPECT_EQ(ask(*provider, QStringLiteral("blockedBytes")),
              (QJsonObject{{QStringLiteral("value"), 0}}));
    EXPECT_EQ(ask(*provider, QStringLiteral("failoverEvents")),
              (QJsonObject{{QStringLiteral("events"), QJsonArray{}}}));

    provider->stopTunnel();
    EXPECT_EQ(provider->status(), VpnStatus::disconnected);
    // Connecting is missing because it was the initial value and no change led to it. A stop
    // passes through disconnecting first.
    EXPECT_EQ(seen, (std::vector<VpnStatus>{VpnStatus::connected, VpnStatus::disconnecting,
                                            VpnStatus::disconnected}));
    EXPECT_FALSE(provider->connectedDate());
}

TEST_F(PacketTunnelProviderTest, RefusesToStartWithAClearReason) {
    // The reason is a fragment that the provider's full reason has to contain, and the loader is
    // used only by the options that name a reference.
    struct Case {
        const char* what;
        bool engine;
        QJsonObject options;
        PacketTunnelProvider::SharedStateLoader loader;
        const char* reason;
    };
    // The reference form holds no configuration, only where the state is kept and its version.
    const QJsonObject reference{
        {QStringLiteral("stateReference"), QStringLiteral("shared-keychain:v1")},
        {QStringLiteral("stateVersion"), 1}};
    // The third and fourth rows show that a fallback does not stand in for a missing or empty
    // primary. In the last row the loader's own error, "locked", has to reach the reason after
    // "cannot be read: ".
    const std::vector<Case> cases{
        {"no engine", false, inlineOptions(kPrimary, {}), {}, "No tunnel engine"},
        {"on-demand start with nothing kept", true, {}, {}, "no running tunnel state is kept"},
        {"no configuration",
         true,
         {{QStringLiteral("fallbacks"), QJsonArray{kSecond}}},
         {},
         "carry no configuration"},
        {"empty configuration", true, inlineOptions({}, {kSecond}), {}, "carry no configuration"},
        {"reference without a reader", true, reference, {}, "cannot read"},
        {"reference unreadable", true, reference,
         [] { return std::variant<VpnPersistedState, QString>(QStringLiteral("locked")); },
         "cannot be read: locked"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        auto provider = makeProvider(entry.engine, entry.loader);
        provider->startTunnel(entry.options);
        // Waits on the real event flow and leaves the virtual clock alone, so a refusal that
        // needed a clock delay would time out here.
        EXPECT_TRUE(waitUntil([&] { return provider->status() == VpnStatus::disconnected; }));
        EXPECT_TRUE(provider->reason().contains(QString::fromUtf8(entry.reason)))
            << provider->reason().toStdString();
    }
}

TEST_F(PacketTunnelProviderTest, ReferenceFormRunsTheSharedState) {
    auto provider = makeProvider(true, [] {
        return std::variant<VpnPersistedState, QString>(VpnPersistedState(kSecond, {kThird}));
    });
    provider->startTunnel({{QStringLiteral("stateReference"), QStringLiteral("shared-keychain:v1")},
                           {QStringLiteral("stateVersion"), 1}});
    // The state has to be read before the clock moves. Advancing first would spend the 100 ms
    // before the engine had a configuration to start on.
    settleKeychain();
    clock.advance(100ms);
    EXPECT_EQ(provider->status(), VpnStatus::connected);
    EXPECT_EQ(ask(*provider, QStringLiteral("activeConfig")).value(QStringLiteral("config")),
              kSecond);
}

// Runs the whole chain: the broken primary fails at 100 ms (failover 1), the second is up at 200
// ms, a simulated failure moves to the third (failover 2), and the next failure finds nothing
// left.
TEST_F(PacketTunnelProviderTest, FailsOverByItselfAndNumbersEveryFailover) {
    auto provider = makeProvider();
    provider->startTunnel(inlineOptions(kBroken, {kSecond, kThird}));
    clock.advance(100ms);
    // A failover before the first connection keeps the status at connecting. Reasserting appears
    // only once a session was up.
    EXPECT_EQ(provider->status(), VpnStatus::connecting) << "the primary could not start";
    clock.advance(100ms);
    EXPECT_EQ(provider->status(), VpnStatus::connected);
    const auto connectedAt = provider->connectedDate();
    EXPECT_EQ(ask(*provider, QStringLiteral("activeConfig")).value(QStringLiteral("config")),
              kSecond);

    ask(*provider, QStringLiteral("simulateEngineFailure"));
    EXPECT_TRUE(replied);
    EXPECT_EQ(provider->status(), VpnStatus::reasserting);
    clock.advance(100ms);
    EXPECT_EQ(provider->status(), VpnStatus::connected);
    EXPECT_EQ(provider->connectedDate(), connectedAt) << "a failover keeps the session";
    EXPECT_EQ(ask(*provider, QStringLiteral("activeConfig")).value(QStringLiteral("config")),
              kThird);

    // Asking for what came after 1 leaves out the failover from the broken primary, so just the
    // one numbered 2 comes back.
    const auto events =
        ask(*provider, {{QStringLiteral("action"), QStringLiteral("failoverEvents")},
                        {QStringLiteral("after"), 1}})
            .value(QStringLiteral("events"))
            .toArray();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.at(0).toObject().value(QStringLiteral("sequence")).toInteger(), 2);
    EXPECT_EQ(events.at(0).toObject().value(QStringLiteral("reason")),
              QJsonValue(QStringLiteral("simulated engine failure")));

    // With no fallback left the tunnel ends at once, without the clock moving.
    ask(*provider, QStringLiteral("simulateEngineFailure"));
    EXPECT_EQ(provider->status(), VpnStatus::disconnected) << "no fallback is left";
    EXPECT_TRUE(provider->reason().contains(QStringLiteral("no fallback")));
    // The first failover leaves no trace here because the status did not change. The final failure
    // goes straight to disconnected, without the disconnecting step of a requested stop.
    EXPECT_EQ(seen, (std::vector<VpnStatus>{VpnStatus::connected, VpnStatus::reasserting,
                                            VpnStatus::connected, VpnStatus::disconnected}));
}

TEST_F(PacketTunnelProviderTest, FailoverNumbersKeepGrowingAcrossRestarts) {
    for (int run = 1; run <= 2; ++run) {
        // Each pass opens the same file with a new log, so the second pass can reach number 2 only
        // by continuing from what the first one wrote. The log is declared before the provider
        // that uses it, and so outlives it.
        FailoverLog log(folder.filePath(QStringLiteral("failover.json")));
        PacketTunnelProvider provider(clock, log, std::make_unique<SimulatedEngine>(clock), {}, {});
        provider.startTunnel(inlineOptions(kBroken, {kSecond}));
        // Covers two start attempts of 100 ms: the broken primary, then its fallback.
        clock.advance(200ms);
        ASSERT_EQ(provider.status(), VpnStatus::connected);
        const auto events = ask(provider, QStringLiteral("failoverEvents"))
                                .value(QStringLiteral("events"))
                                .toArray();
        // The second run also lists a single event, numbered 2, so the earlier run's failover is
        // not repeated in its answer.
        ASSERT_EQ(events.size(), 1);
        EXPECT_EQ(events.at(0).toObject().value(QStringLiteral("sequence")).toInteger(), run);
    }
}

TEST_F(PacketTunnelProviderTest, MessagesChangeWhatItFailsOverTo) {
    auto provider = makeProvider();
    provider->startTunnel(inlineOptions(kPrimary, {kSecond}));
    clock.advance(100ms);

    // The list names the running configuration first. Failing over to it would restart what just
    // failed, so the third configuration is the one expected next.
    ask(*provider, {{QStringLiteral("action"), QStringLiteral("setFallback")},
                    {QStringLiteral("configs"), QJsonArray{kPrimary, kThird, QString()}}});
    ask(*provider, QStringLiteral("simulateEngineFailure"));
    clock.advance(100ms);
    EXPECT_EQ(ask(*provider, QStringLiteral("activeConfig")).value(QStringLiteral("config")),
              kThird)
        << "the new fallbacks, without the running configuration";

    // After this a failure finds nothing to switch to and ends the tunnel.
    ask(*provider, QStringLiteral("forget"));
    EXPECT_TRUE(replied);
    ask(*provider, QStringLiteral("simulateEngineFailure"));
    EXPECT_EQ(provider->status(), VpnStatus::disconnected);
}

TEST_F(PacketTunnelProviderTest, ReloadSwitchesTheRunningConfiguration) {
    auto provider = makeProvider();
    provider->startTunnel(inlineOptions(kPrimary, {}));
    clock.advance(100ms);
    // Sent without the helper that waits for a reply, because this answer depends on the engine
    // and comes only after the test has advanced the clock.
    auto reply = provider->handleAppMessage(
        QJsonDocument(QJsonObject{{QStringLiteral("action"), QStringLiteral("reload")},
                                  {QStringLiteral("config"), kBroken},
                                  {QStringLiteral("fallbacks"), QJsonArray{kThird}}})
            .toJson());
    // The outer level is set once the task finishes, the inner one only if it carried an answer.
    // Both are needed to tell "not yet" from "finished without an answer".
    std::optional<std::optional<QByteArray>> answered;
    auto waiting = reply.then([&](std::optional<QByteArray> bytes) { answered = bytes; });
    EXPECT_FALSE(answered) << "the answer waits for the engine";
    // The broken text takes 100 ms to fail and its fallback 100 ms to start, so the reload is
    // answered after one failover, as the log's last number confirms.
    clock.advance(200ms);
    ASSERT_TRUE(answered && *answered);
    EXPECT_EQ(ask(*provider, QStringLiteral("activeConfig")).value(QStringLiteral("config")),
              kThird);
    EXPECT_EQ(provider->status(), VpnStatus::connected);
    EXPECT_EQ(failovers.lastSequence(), 1);
}

TEST_F(PacketTunnelProviderTest, MessagesItCannotUseGetNoAnswer) {
    auto provider = makeProvider();
    provider->startTunnel(inlineOptions(kPrimary, {}));
    clock.advance(100ms);
    // In order: text that is not JSON, an array instead of an object, no action, an unknown
    // action, and a reload whose configuration is a number.
    for (const auto& bytes : {QByteArray("not json"), QByteArray("[1]"), QByteArray("{}"),
                              QByteArray(R"({"action":"launchMissiles"})"),
                              QByteArray(R"({"action":"reload","config":7})")}) {
        const auto reply = runSync(provider->handleAppMessage(bytes));
        ASSERT_TRUE(reply) << bytes.toStdString();
        // The task finishes but carries nothing, and the running tunnel stays connected.
        EXPECT_FALSE(*reply) << bytes.toStdString();
    }
    EXPECT_EQ(provider->status(), VpnStatus::connected);
}

TEST_F(PacketTunnelProviderTest, KeepsWhatItRunsUntilAskedToStop) {
    MemoryKeychain keychain;
    // The providers below get a pointer to this store, so it is declared before them and destroyed
    // after them.
    const RunningStateStore store(keychain, QStringLiteral("group"), QStringLiteral("tunnel-1"));
    // Turns anything but a loaded state, an error included, into nothing. It reads the store
    // directly, so queued writes have to be settled before it is called.
    const auto kept = [&store]() -> std::optional<VpnPersistedState> {
        auto loaded = store.load();
        if (auto* state = std::get_if<VpnPersistedState>(&loaded)) {
            return *state;
        }
        return std::nullopt;
    };

    auto crashed = makeProvider();
    crashed->keepRunningState(&store);
    crashed->startTunnel(inlineOptions(kPrimary, {kSecond, kPrimary}));
    settleKeychain();
    // The primary was also listed among the fallbacks. It is dropped before the state is kept, so
    // {second, primary} is stored as {second}.
    EXPECT_EQ(kept(), VpnPersistedState(kPrimary, {kSecond}));
    clock.advance(100ms);
    // A change of fallbacks alone also rewrites the kept state, leaving the running configuration
    // as it was.
    ask(*crashed, {{QStringLiteral("action"), QStringLiteral("setFallback")},
                   {QStringLiteral("configs"), QJsonArray{kThird}}});
    settleKeychain();
    EXPECT_EQ(kept(), VpnPersistedState(kPrimary, {kThird}));
    // The task is held in a variable and not waited for, since the reload needs the clock advance
    // that follows.
    auto reload = crashed->handleAppMessage(
        QJsonDocument(QJsonObject{{QStringLiteral("action"), QStringLiteral("reload")},
                                  {QStringLiteral("config"), kSecond},
                                  {QStringLiteral("fallbacks"), QJsonArray{kThird}}})
            .toJson());
    clock.advance(200ms);
    settleKeychain();
    EXPECT_EQ(kept(), VpnPersistedState(kSecond, {kThird}));
    // Gone without a stop: the next on-demand start resumes it.
    crashed.reset();

    auto resumed = makeProvider();
    resumed->keepRunningState(&store);
    // Empty options stand for an on-demand start, which has to take its configuration from the
    // kept state.
    resumed->startTunnel({});
    // The steps follow the start: the read finishes first, then the engine gets its 100 ms, then
    // the renewed write completes and lets the provider connect.
    settleKeychain();
    clock.advance(100ms);
    // Up once what it runs is kept again.
    settleKeychain();
    EXPECT_EQ(resumed->status(), VpnStatus::connected);
    EXPECT_EQ(ask(*resumed, QStringLiteral("activeConfig")).value(QStringLiteral("config")),
              kSecond);
    EXPECT_FALSE(resumed->endedByRequest());

    // Unlike destroying the provider, this stop also removes the kept state, so a later on-demand
    // start would have nothing to resume.
    resumed->stopByRequest();
    clock.advance(100ms);
    settleKeychain();
    EXPECT_EQ(resumed->status(), VpnStatus::disconnected);
    EXPECT_TRUE(resumed->endedByRequest());
    EXPECT_FALSE(kept()) << "a stop asked for leaves nothing to resume";
}

TEST_F(PacketTunnelProviderTest, ComesUpWhileTheKeychainHangsAndLogsWhyNothingWasKept) {
    // Keychain calls stay pending here until the test releases them with a status, which imitates
    // a keychain that hangs.
    HeldKeychain keychain;
    const RunningStateStore store(keychain, QStringLiteral("group"), QStringLiteral("tunnel-1"));
    auto provider = makeProvider();
    provider->keepRunningState(&store);
    provider->startTunnel(inlineOptions(kPrimary, {kSecond}));
    // By now the engine has had its full start time, so only the pending write holds the status at
    // connecting.
    clock.advance(100ms);
    EXPECT_EQ(provider->status(), VpnStatus::connecting) << "waiting a moment for the keychain";
    clock.advance(2s);
    EXPECT_EQ(provider->status(), VpnStatus::connected) << "and no longer";
    // Asks for a second write while the first is still held, which is why two lines are expected
    // in the log further down.
    ask(*provider, {{QStringLiteral("action"), QStringLiteral("setFallback")},
                    {QStringLiteral("configs"), QJsonArray{kThird}}});
    EXPECT_TRUE(replied) << "messages are answered while the keychain hangs";

    tovani::testing::LogCapture::clear();
    // Installed before the release, because the failed writes are logged only once the keychain
    // answers. The message handler is global to the process, so the default one is put back
    // afterwards.
    qInstallMessageHandler(&tovani::testing::LogCapture::handler);
    keychain.release(tovani::platform::keychain_status::notAvailable);
    settleKeychain();
    qInstallMessageHandler(nullptr);
    const QStringList lines = tovani::testing::LogCapture::lines().filter(
        QStringLiteral("the running tunnel state was not kept"));
    ASSERT_EQ(lines.size(), 2) << "one line for each state it was asked to keep";
    EXPECT_TRUE(lines.first().contains(QStringLiteral("no secret service answered")))
        << lines.first().toStdString();
    // Failing to keep the state costs only a later resume. The running tunnel goes on.
    EXPECT_EQ(provider->status(), VpnStatus::connected);
}

TEST_F(PacketTunnelProviderTest, AStopWhileTheKeptStateIsReadEndsTheStart) {
    HeldKeychain keychain;
    const RunningStateStore store(keychain, QStringLiteral("group"), QStringLiteral("tunnel-1"));
    auto provider = makeProvider();
    provider->keepRunningState(&store);
    provider->startTunnel({});
    EXPECT_EQ(provider->status(), VpnStatus::connecting);
    // The stop arrives while the read is still held, so no engine has been started yet.
    provider->stopTunnel(QStringLiteral("asked"));
    // On its own this answer would refuse the start because no state is kept. Arriving after the
    // stop, it must neither revive the start nor replace the reason "asked".
    keychain.release(tovani::platform::keychain_status::itemNotFound);
    settleKeychain();
    clock.advance(100ms);
    EXPECT_EQ(provider->status(), VpnStatus::disconnected);
    EXPECT_EQ(provider->reason(), QStringLiteral("asked"));
    // The stop goes through disconnecting even though the tunnel was never up.
    EXPECT_EQ(seen, (std::vector<VpnStatus>{VpnStatus::disconnecting, VpnStatus::disconnected}));
}

namespace {

// An engine that runs any configuration and takes `stopTime` to stop, as a
// real one does that leaves only when its grace is over.
class SlowStoppingEngine final : public tovani::provider::TunnelEngine {
public:
    SlowStoppingEngine(VirtualClock& clock, tovani::platform::Millis stopTime)
        : clock_(clock), stopTime_(stopTime) {}

    // Finishes without waiting on the clock and returns no error, so any delay before connected in
    // tests using this engine comes from the keychain.
    QCoro::Task<std::optional<QString>> start(QString) override {
        running_ = true;
        co_return std::nullopt;
    }
    QCoro::Task<> stop() override {
        // With a zero stop time the coroutine skips the clock, so the stop finishes without an
        // advance.
        if (stopTime_.count() > 0) {
            co_await clock_.sleep(stopTime_);
        }
        // Cleared only after the wait, so the engine counts as running through its grace.
        running_ = false;
    }
    bool isRunning() const override { return running_; }
    QCoro::Task<tovani::provider::EngineCounters> counters() override { co_return {}; }

private:
    VirtualClock& clock_;
    tovani::platform::Millis stopTime_;
    bool running_ = false;
};

} // namespace

// A stop asked for ends once the engine stopped and the kept state is gone,
// and 5 s after the stop at the latest whatever the keychain does: the wait
// for the removal runs alongside the engine's stop, so an engine that takes
// its full grace still ends well inside the app's 10 s stop deadline. A
// removal still waiting then is told, so that the process can wait for it.
TEST_F(PacketTunnelProviderTest, AStopAskedForEndsInTimeWhateverTheKeychainDoes) {
    using tovani::platform::Millis;
    // The expected end is the longer of the engine's stop and the wait for the removal, with that
    // wait capped at 5 s. For an engine stop of 3 s and a removal after 1 s that gives 3 s. With a
    // 3 s stop and no answer it gives 5 s, not 8 s, because the two run side by side.
    struct Case {
        const char* name;
        Millis engineStop;
        // Nothing: not before the tunnel ends.
        std::optional<Millis> removalAnswers;
        Millis endsAfter;
    };
    const Case cases[] = {
        {"the removal answers while the engine stops", 0ms, 1s, 1s},
        {"the engine takes its grace", 3s, 1s, 3s},
        {"the keychain hangs", 0ms, std::nullopt, 5s},
        {"the engine takes its grace and the keychain hangs", 3s, std::nullopt, 5s},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        HeldKeychain keychain;
        const RunningStateStore store(keychain, QStringLiteral("group"),
                                      QStringLiteral("tunnel-1"));
        // Built directly because the fixture's helper always uses the simulated engine. Its status
        // changes are therefore not recorded in the fixture's list.
        PacketTunnelProvider provider(clock, failovers,
                                      std::make_unique<SlowStoppingEngine>(clock, entry.engineStop),
                                      {}, {});
        provider.keepRunningState(&store);
        provider.startTunnel(inlineOptions(kPrimary, {}));
        // The held keychain also delays the write made at the start, so the clock has to pass the
        // provider's limited wait before it connects.
        clock.advance(2s);
        ASSERT_EQ(provider.status(), VpnStatus::connected);

        provider.stopByRequest();
        Millis waited{};
        const auto answerWhenDue = [&] {
            // An empty optional never equals a duration, so in the hanging cases the keychain is
            // not released during the loop. The exact comparison works because the answer times
            // are multiples of the 100 ms step.
            if (entry.removalAnswers == waited) {
                keychain.release(tovani::platform::keychain_status::success);
                settleKeychain();
            }
        };
        answerWhenDue();
        // The 10 s bound ends the loop if the provider never disconnects, and the comparison below
        // then fails instead of the test hanging.
        while (provider.status() != VpnStatus::disconnected && waited < 10s) {
            clock.advance(100ms);
            waited += 100ms;
            // Called after the time is counted, so an answer due at 1 s takes effect in the pass
            // that brings the count to 1 s, and the loop ends with exactly that value.
            answerWhenDue();
        }
        EXPECT_EQ(waited.count(), entry.endsAfter.count());
        // Still removing only where no answer came: the tunnel has ended, but its removal is
        // waiting in the keychain.
        EXPECT_EQ(provider.isRemovingRunningState(), !entry.removalAnswers);

        // Lets the held removal finish, and drains the queue before the keychain and store of this
        // pass are destroyed.
        keychain.release(tovani::platform::keychain_status::success);
        settleKeychain();
        EXPECT_FALSE(provider.isRemovingRunningState());
    }
}

TEST_F(PacketTunnelProviderTest, TheSimulatedEngineNamesItsExitWhileItRuns) {
    const QString exitFile = folder.filePath(QStringLiteral("simulated-exit.json"));
    // A file that cannot be opened reads as an empty object, which would not match the expected
    // contents.
    const auto read = [&] {
        QFile file(exitFile);
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                              : QJsonObject();
    };
    // The direct outbound comes first and has no server, so the address has to come from the one
    // tagged proxy.
    const QString config = QStringLiteral(
        R"({"outbounds":[{"tag":"direct"},{"tag":"proxy","settings":{"vnext":[{"address":"nl1.edge.tovani.test","port":443}]}}]})");
    {
        // Lives in its own block so that the effect of destroying the engine can be checked after
        // it.
        SimulatedEngine engine(clock, exitFile);
        auto started = engine.start(config);
        EXPECT_FALSE(QFile::exists(exitFile)) << "not before it runs";
        clock.advance(100ms);
        EXPECT_EQ(read(), (QJsonObject{
                              {QStringLiteral("pid"), QCoreApplication::applicationPid()},
                              {QStringLiteral("server"), QStringLiteral("nl1.edge.tovani.test")}}));
        // The stop needs no clock advance, so it can be waited for directly.
        runSync(engine.stop());
        EXPECT_FALSE(QFile::exists(exitFile));

        auto again = engine.start(config);
        clock.advance(100ms);
        ASSERT_TRUE(engine.simulateFailure());
        EXPECT_FALSE(QFile::exists(exitFile)) << "gone when the engine fails";
        // A third start leaves the engine running at the end of the block, so the file can
        // disappear only through its destruction.
        auto last = engine.start(config);
        clock.advance(100ms);
        EXPECT_TRUE(QFile::exists(exitFile));
    }
    EXPECT_FALSE(QFile::exists(exitFile)) << "gone with the engine";
}
