#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>

#include "platform/testing/fake_vpn_system.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::platform::FakeVpnConnection;
using tovani::platform::FakeVpnSystem;
using tovani::platform::NetextError;
using tovani::platform::TunnelProviderManager;
using tovani::platform::TunnelProviderProtocol;
using tovani::platform::VirtualClock;
using tovani::platform::VpnConfiguration;
using tovani::platform::VpnConnection;
using tovani::platform::VpnStatus;
using tovani::testing::runSync;
using Reply = FakeVpnConnection::Reply;

namespace {

// The configuration has to be enabled, since a disabled one refuses to start; the refusal test
// switches the flag off for that purpose.
VpnConfiguration enabledConfiguration() {
    VpnConfiguration configuration;
    configuration.protocolConfiguration = TunnelProviderProtocol{
        QStringLiteral("app.tovani.Tovani.SystemTunnel"), QStringLiteral("Tovani"), {}, true};
    configuration.enabled = true;
    return configuration;
}

// The outer optional is empty when there was no outcome at all, the inner one when there was no
// error. Success is an outcome without an error.
bool succeeded(const std::optional<std::optional<NetextError>>& outcome) {
    return outcome && !*outcome;
}

QByteArray message(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray action(const QString& name) {
    return message({{QStringLiteral("action"), name}});
}

class FakeVpnSystemTest : public ::testing::Test {
protected:
    FakeVpnSystemTest() {
        // The status is read when the notification arrives, not when it was posted, so several
        // notifications delivered together all record the latest status.
        QObject::connect(
            &system, &FakeVpnSystem::statusDidChange, &system,
            [this](VpnConnection* connection) { notified.push_back(connection->status()); });
        identifier = system.install(enabledConfiguration());
        connection = system.connection(identifier);
    }

    // Runs the events posted so far. Status notifications and replies without a delay reach their
    // handlers here, not inside the call that caused them.
    void deliver() { QCoreApplication::processEvents(); }

    // Sends a message and returns what the handler got: nothing when it was
    // not called, else the reply (which may itself be nothing).
    struct Sent {
        std::optional<NetextError> refusal;
        // Shared with the handler, which may run long after send() has returned. The outer
        // optional stays empty until the handler is called; the inner one is the reply.
        std::shared_ptr<std::optional<std::optional<QByteArray>>> answer =
            std::make_shared<std::optional<std::optional<QByteArray>>>();
    };
    Sent send(const QByteArray& bytes) {
        Sent sent;
        // The handler captures its own copy of the pointer, so the answer's storage lives as long
        // as either side needs it. A refusal comes back from the call itself.
        sent.refusal = connection->sendProviderMessage(
            bytes, [answer = sent.answer](std::optional<QByteArray> reply) { *answer = reply; });
        return sent;
    }

    VirtualClock clock;
    FakeVpnSystem system{clock};
    QString identifier;
    FakeVpnConnection* connection = nullptr;
    std::vector<VpnStatus> notified;
};

} // namespace

TEST_F(FakeVpnSystemTest, EveryLoadGivesNewManagersSharingTheConnection) {
    const auto first = runSync(system.loadAllFromPreferences());
    const auto second = runSync(system.loadAllFromPreferences());
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->managers.size(), 1);
    // Managers are separate objects with each load, but the connection behind them is one and the
    // same, so a status seen through one manager holds for the other.
    EXPECT_NE(first->managers.first(), second->managers.first());
    EXPECT_EQ(first->managers.first()->connection(), second->managers.first()->connection());
    EXPECT_EQ(first->managers.first()->connection(), connection);
    EXPECT_EQ(connection->status(), VpnStatus::disconnected);

    const auto fresh = system.makeManager();
    // A new manager is not stored yet, and until it is saved its connection is invalid.
    EXPECT_EQ(fresh->connection()->status(), VpnStatus::invalid);
    fresh->setProtocolConfiguration(TunnelProviderProtocol{});
    ASSERT_TRUE(succeeded(runSync(fresh->saveToPreferences())));
    EXPECT_TRUE(notified.empty()) << "notifications are posted, not delivered in the call";
    deliver();
    // The single notification comes from the save, which took the new connection from invalid to
    // disconnected. Installing the fixture's configuration posted none.
    EXPECT_EQ(notified, std::vector<VpnStatus>{VpnStatus::disconnected});
    EXPECT_EQ(system.stored().size(), 2);
}

TEST_F(FakeVpnSystemTest, StartAndStopFollowTheirScriptsOnTheClock) {
    // A step at 0ms takes effect inside the start call, while the later one waits for the clock.
    connection->setStartScript({{0ms, VpnStatus::connecting}, {2s, VpnStatus::connected}});
    const QVariantMap options{{QStringLiteral("config"), QStringLiteral("{\"a\":1}")},
                              {QStringLiteral("fallbacks"), QStringList{}}};
    EXPECT_FALSE(connection->startVPNTunnel(options));
    EXPECT_EQ(connection->status(), VpnStatus::connecting);
    // Stops one millisecond short of the two seconds to show that the step is not early; the next
    // millisecond brings it.
    clock.advance(1999ms);
    EXPECT_EQ(connection->status(), VpnStatus::connecting);
    clock.advance(1ms);
    EXPECT_EQ(connection->status(), VpnStatus::connected);
    EXPECT_EQ(connection->connectedDate(), clock.date());
    // Connecting and connected were both posted before this first delivery, so both notifications
    // read connected.
    deliver();
    EXPECT_EQ(notified, (std::vector<VpnStatus>{VpnStatus::connected, VpnStatus::connected}))
        << "each delivery reads the status current then";

    // No stop script was set, so this follows the built-in one: disconnecting at once,
    // disconnected after the clock moves on. The connected date is cleared as soon as stopping
    // begins.
    connection->stopVPNTunnel();
    EXPECT_EQ(connection->status(), VpnStatus::disconnecting);
    EXPECT_FALSE(connection->connectedDate());
    clock.advance(1s);
    EXPECT_EQ(connection->status(), VpnStatus::disconnected);
    EXPECT_EQ(connection->startOptions(), QList<QVariantMap>{options});
    EXPECT_EQ(connection->stopCount(), 1);
}

TEST_F(FakeVpnSystemTest, StartRefusalsComeBackAtOnce) {
    // The prepared error is returned by the start call itself and the status never leaves
    // disconnected.
    connection->setStartError(
        NetextError{NetextError::Code::connectionFailed, QStringLiteral("no provider")});
    const auto error = connection->startVPNTunnel({});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription, QStringLiteral("no provider"));
    EXPECT_EQ(connection->status(), VpnStatus::disconnected);

    auto disabled = enabledConfiguration();
    disabled.enabled = false;
    auto* other = system.connection(system.install(disabled));
    ASSERT_TRUE(other->startVPNTunnel({}));
    // Starting again is refused in the same way, so the first refusal did not use anything up.
    EXPECT_EQ(other->startVPNTunnel({})->code, NetextError::Code::configurationDisabled);
}

TEST_F(FakeVpnSystemTest, RepliesFollowTheirScripts) {
    EXPECT_TRUE(send(action(QStringLiteral("isRunning"))).refusal)
        << "a disconnected session refuses messages";
    connection->simulateStatus(VpnStatus::connected);
    // setReply() gives the standing answer and pushReply() queues one that goes first. The first
    // "trafficBytes" message therefore gets "late" after six seconds, and the second gets the JSON
    // object without a delay.
    connection->setReply(QStringLiteral("trafficBytes"), Reply::json({{QStringLiteral("up"), 10}}));
    connection->pushReply(QStringLiteral("trafficBytes"), Reply::bytes(QByteArray("late"), 6s));
    connection->setReply(QStringLiteral("blockedBytes"), Reply::silence());
    connection->setReply(QStringLiteral("forget"), Reply::refusal());

    auto late = send(action(QStringLiteral("trafficBytes")));
    auto set = send(action(QStringLiteral("trafficBytes")));
    auto silent = send(action(QStringLiteral("blockedBytes")));
    auto refused = send(action(QStringLiteral("forget")));
    // No reply was set for this action; the connected session answers it by itself.
    auto running = send(action(QStringLiteral("isRunning")));
    EXPECT_FALSE(late.refusal || set.refusal || silent.refusal);
    ASSERT_TRUE(refused.refusal);
    EXPECT_FALSE(set.answer->has_value()) << "answers never come inside the call";

    // Brings the replies without a delay. The late one needs the clock to reach 6s, which the
    // steps of 5999ms and 1ms check on both sides.
    deliver();
    EXPECT_EQ(*set.answer, std::optional<QByteArray>(QByteArray(R"({"up":10})")));
    EXPECT_EQ(*running.answer, std::optional<QByteArray>(QByteArray(R"({"running":true})")));
    EXPECT_FALSE(late.answer->has_value());
    clock.advance(5999ms);
    EXPECT_FALSE(late.answer->has_value());
    clock.advance(1ms);
    EXPECT_EQ(*late.answer, std::optional<QByteArray>(QByteArray("late")));
    // A whole hour shows that the silent reply is not merely slow.
    clock.advance(1h);
    deliver();
    EXPECT_FALSE(silent.answer->has_value());
    EXPECT_FALSE(refused.answer->has_value());
    // Messages are recorded even when refused: the list starts with the one sent while
    // disconnected and includes "forget".
    EXPECT_EQ(connection->messageActions(),
              (QStringList{QStringLiteral("isRunning"), QStringLiteral("trafficBytes"),
                           QStringLiteral("trafficBytes"), QStringLiteral("blockedBytes"),
                           QStringLiteral("forget"), QStringLiteral("isRunning")}));
}

TEST_F(FakeVpnSystemTest, FailoverChangesTheActiveConfigAndAnswersEventsAfterASequence) {
    connection->setStartScript({{0ms, VpnStatus::connected}});
    ASSERT_FALSE(connection->startVPNTunnel({{QStringLiteral("config"), QStringLiteral("A")}}));
    connection->injectFailover({{QStringLiteral("sequence"), 4}}, QStringLiteral("B"),
                               {{0ms, VpnStatus::reasserting}, {500ms, VpnStatus::connected}});
    // The empty script changes no status, and it must not cancel the pending step of the failover
    // before it: reasserting still turns into connected after 500ms.
    connection->injectFailover({{QStringLiteral("sequence"), 7}}, QStringLiteral("C"), {});
    EXPECT_EQ(connection->status(), VpnStatus::reasserting);
    clock.advance(500ms);
    EXPECT_EQ(connection->status(), VpnStatus::connected);

    // Asks for events after sequence 5, so of the two injected ones 4 is left out and 7 is
    // returned.
    auto events = send(message({{QStringLiteral("action"), QStringLiteral("failoverEvents")},
                                {QStringLiteral("after"), 5}}));
    auto active = send(action(QStringLiteral("activeConfig")));
    deliver();
    EXPECT_EQ(*events.answer,
              std::optional<QByteArray>(QByteArray(R"({"events":[{"sequence":7}]})")));
    // The session started with "A"; the failovers replaced it with "B" and then "C", and the last
    // one counts.
    EXPECT_EQ(*active.answer, std::optional<QByteArray>(QByteArray(R"({"config":"C"})")));
}

TEST_F(FakeVpnSystemTest, PreferenceFailuresAreInjectedAndCounted) {
    const NetextError failure{NetextError::Code::configurationReadWriteFailed,
                              QStringLiteral("disk full")};
    // Without a count the failure is used up by one call, so the second load succeeds. The -1
    // given for removal keeps it failing, as both attempts below show.
    system.failNext(FakeVpnSystem::Operation::loadAll, failure);
    system.failNext(FakeVpnSystem::Operation::remove, failure, -1);
    const auto failed = runSync(system.loadAllFromPreferences());
    ASSERT_TRUE(failed && failed->error);
    EXPECT_EQ(failed->error->localizedDescription, QStringLiteral("disk full"));
    const auto loaded = runSync(system.loadAllFromPreferences());
    ASSERT_TRUE(loaded && !loaded->error);
    const auto manager = loaded->managers.first();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto removed = runSync(manager->removeFromPreferences());
        ASSERT_TRUE(removed && *removed);
    }
    // A failed removal leaves the configuration stored.
    EXPECT_EQ(system.stored().size(), 1);
    // Failed calls are counted as well: one failed load and one good one make two. Installing in
    // the fixture does not count as a save.
    EXPECT_EQ(system.callCount(FakeVpnSystem::Operation::loadAll), 2);
    EXPECT_EQ(system.callCount(FakeVpnSystem::Operation::remove), 2);
    EXPECT_EQ(system.callCount(FakeVpnSystem::Operation::save), 0);
}

TEST_F(FakeVpnSystemTest, LoadBackReplacesEditsAndRemovalInvalidatesTheConnection) {
    const auto manager = runSync(system.loadAllFromPreferences())->managers.first();
    // The edit stays in this manager until it is saved, so loading back from the stored
    // configuration drops it.
    manager->setOnDemandEnabled(true);
    ASSERT_TRUE(succeeded(runSync(manager->loadFromPreferences())));
    EXPECT_FALSE(manager->isOnDemandEnabled());
    ASSERT_TRUE(succeeded(runSync(manager->removeFromPreferences())));
    // The pointer taken before the removal can still be read and now reports invalid.
    EXPECT_EQ(connection->status(), VpnStatus::invalid);
    // The manager outlives its configuration, but loading it again reports an error because
    // nothing is stored for it any more.
    const auto stale = runSync(manager->loadFromPreferences());
    ASSERT_TRUE(stale && *stale);
    EXPECT_EQ((*stale)->code, NetextError::Code::configurationStale);
}
