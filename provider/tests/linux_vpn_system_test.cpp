/*
 * Drives LinuxVpnSystem from the app's side and checks what its connections report while a
 * provider starts, fails over, dies, is refused or is cleaned up after. The first group runs the
 * real provider program. The clean-up group replaces it with a shell script that blocks until told
 * its exit code, and where a test needs exact frames a local server inside the test process plays
 * the provider. App and provider meet at the socket named after the configuration's identifier, so
 * whether that server listens before or after the configuration is saved decides whether the app
 * finds a running tunnel or starts a clean-up. Retry delays run on a virtual clock that the tests
 * advance by hand.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QtEndian>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/netext/linux/linux_vpn_system.h"
#include "platform/netext/linux/provider_installation.h"
#include "platform/os/peer_credentials.h"
#include "platform/netext/wire/provider_channel.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/log_capture.h"
#include "testsupport/provider_sandbox.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using namespace tovani::platform;
using tovani::testing::LogCapture;
using tovani::testing::runSync;
using tovani::testing::waitUntil;

namespace {

// The accented letter and the escaped newline make the exact comparison with the activeConfig
// reply meaningful: a wrong encoding or unescaping on the way to the provider and back would
// change the text.
const QString kPrimary = QStringLiteral(R"({"outbounds":[{"tag":"proxy","n":1}],"x":"é\n"})");
// Goes along as the fallback. It differs from the primary in its tag's number, so the activeConfig
// reply shows whether a failover really switched configurations.
const QString kSecond = QStringLiteral(R"({"outbounds":[{"tag":"proxy","n":2}]})");

// The real provider program on real sockets, in folders of the test's own.
class LinuxVpnSystemTest : public ::testing::Test, protected tovani::testing::ProviderSandbox {
protected:
    // A fatal failure here keeps the test body from running, so no test works in folders that
    // could not be created.
    void SetUp() override { ASSERT_TRUE(isValid()); }

    // Builds one app instance on the sandbox's folders. Calling it twice in a test gives two apps
    // that share stored configurations and sockets. Passing `peerUserId` changes which user the
    // provider is expected to run as, and passing `clock` puts the timeouts under the test's
    // control.
    std::unique_ptr<LinuxVpnSystem> makeSystem(std::optional<uint> peerUserId = std::nullopt,
                                               Clock* clock = nullptr) {
        LinuxVpnSystem::Options options;
        options.clock = clock;
        options.dataFolder = data.path();
        options.runtimeFolder = runtime.filePath(QStringLiteral("run"));
        options.providerProgram = QStringLiteral(TOVANI_TUNNEL_PROGRAM);
        options.peerUserId = peerUserId;
        auto system = std::make_unique<LinuxVpnSystem>(options);
        // The system is both sender and context, so the recording ends with it, while `notified`
        // belongs to the fixture and outlives systems made in a test body.
        QObject::connect(
            system.get(), &VpnSystem::statusDidChange, system.get(),
            [this](VpnConnection* connection) { notified.append(int(connection->status())); });
        return system;
    }

    // Stores an enabled configuration with the protocol a start requires and returns its manager.
    // It returns a value, so it can use only the non-fatal checks: after a failed save the test
    // continues with an unsaved manager.
    std::shared_ptr<TunnelProviderManager> install(VpnSystem& system) {
        auto manager = system.makeManager();
        manager->setProtocolConfiguration(TunnelProviderProtocol{
            QStringLiteral("app.tovani.Tovani.SystemTunnel"), QStringLiteral("Tovani"), {}, true});
        manager->setLocalizedDescription(QStringLiteral("Tovani"));
        manager->setEnabled(true);
        // Two layers: the outer optional must hold a result, which means the save finished, and
        // the inner one must be empty, which means it reported no error.
        const auto saved = runSync(manager->saveToPreferences());
        EXPECT_TRUE(saved && !*saved);
        QCoreApplication::processEvents();
        return manager;
    }

    // Starts with a primary and one fallback and waits for the provider to report itself up. The
    // status has to be connecting as soon as the call returns, before any event is processed. A
    // fatal failure leaves this helper but not the test that called it.
    void startAndWaitConnected(VpnConnection* connection) {
        const QVariantMap options{{QStringLiteral("config"), kPrimary},
                                  {QStringLiteral("fallbacks"), QStringList{kSecond}}};
        const auto refused = connection->startVPNTunnel(options);
        ASSERT_FALSE(refused) << refused->localizedDescription.toStdString();
        EXPECT_EQ(connection->status(), VpnStatus::connecting);
        ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::connected; }));
    }

    // Must agree with the runtime folder given in makeSystem: the app puts a configuration's
    // socket at run/<identifier>.sock. Tests also listen here to pose as the provider.
    QString socketPath(const TunnelProviderManager& manager) const {
        return runtime.filePath(QStringLiteral("run/%1.sock").arg(manager.identifier()));
    }

    // The provider's reply: nothing when it was refused or did not come.
    std::optional<std::optional<QByteArray>> ask(VpnConnection* connection,
                                                 const QByteArray& message) {
        // Shared with the callback, because a reply may still arrive after the wait below has
        // given up and this function has returned. The outer optional says whether the callback
        // ran, the inner one whether it brought data, so an answer without data differs from no
        // answer.
        auto answer = std::make_shared<std::optional<std::optional<QByteArray>>>();
        if (connection->sendProviderMessage(
                message, [answer](std::optional<QByteArray> reply) { *answer = reply; })) {
            return std::nullopt;
        }
        waitUntil([&] { return answer->has_value(); });
        return *answer;
    }
    // For messages that must be answered with data. A missing or empty reply is recorded as a
    // failure and becomes an empty object, so the caller's comparison can go on without
    // dereferencing nothing.
    QJsonObject ask(VpnConnection* connection, const QJsonObject& message) {
        const auto reply = ask(connection, QJsonDocument(message).toJson(QJsonDocument::Compact));
        EXPECT_TRUE(reply && *reply);
        return reply && *reply ? QJsonDocument::fromJson(**reply).object() : QJsonObject{};
    }
    QJsonObject ask(VpnConnection* connection, const QString& action) {
        return ask(connection, QJsonObject{{QStringLiteral("action"), action}});
    }

    // Notifications with repeats folded.
    QList<int> transitions() const {
        // Folds neighbours only: 1, 1, 2, 3, 3, 1 becomes 1, 2, 3, 1. A status that comes back
        // later is kept, which the failover check needs to see 3 again after 4.
        QList<int> folded;
        for (const auto status : notified) {
            if (folded.isEmpty() || folded.last() != status) {
                folded.append(status);
            }
        }
        return folded;
    }

    // Statuses as numbers in the order they were announced, read from the connection at the moment
    // of the signal. In the full run below 1 is disconnected, 2 connecting, 3 connected and 5
    // disconnecting, while 4 appears during a failover.
    QList<int> notified;
};

} // namespace

// Walks one tunnel through its whole life: refused messages before the start, queries while it
// runs, a failover to the fallback, then a stop that removes the socket and makes messages refused
// again.
TEST_F(LinuxVpnSystemTest, RunsTheProviderAndTalksToIt) {
    auto system = makeSystem();
    auto manager = install(*system);
    auto* connection = manager->connection();
    EXPECT_EQ(connection->status(), VpnStatus::disconnected);
    // A returned error means the message was refused outright, so the empty callback has nothing
    // to wait for.
    EXPECT_TRUE(connection->sendProviderMessage("{}", {})) << "nothing runs yet";

    startAndWaitConnected(connection);
    ASSERT_TRUE(connection->connectedDate());
    EXPECT_LE(qAbs(connection->connectedDate()->secsTo(QDateTime::currentDateTimeUtc())), 5);
    EXPECT_EQ(ask(connection, QStringLiteral("activeConfig")).value(QStringLiteral("config")),
              kPrimary);
    EXPECT_EQ(ask(connection, QStringLiteral("isRunning")),
              (QJsonObject{{QStringLiteral("running"), true}}));
    EXPECT_EQ(ask(connection, QStringLiteral("trafficBytes")),
              (QJsonObject{{QStringLiteral("up"), 0}, {QStringLiteral("down"), 0}}));
    // Input that is not JSON still gets an answer, just one without data: the outer optional is
    // set and the inner one is empty. A missing answer would fail the assertion before it.
    const auto unusable = ask(connection, QByteArray("not json"));
    ASSERT_TRUE(unusable);
    EXPECT_FALSE(*unusable) << "answered without data";

    ask(connection, QStringLiteral("simulateEngineFailure"));
    // Waiting for the status to be connected would pass at once, since it is connected before the
    // failure too. The last two transitions, 4 then 3, prove that the switch began and finished.
    ASSERT_TRUE(waitUntil([&] {
        const auto seen = transitions();
        return seen.size() >= 2 && seen.mid(seen.size() - 2) == QList<int>{4, 3};
    }));
    EXPECT_EQ(ask(connection, QStringLiteral("activeConfig")).value(QStringLiteral("config")),
              kSecond);
    // Asking for events after sequence 0 returns the history from its start, so one failover must
    // give exactly one event, numbered 1.
    const auto events =
        ask(connection, {{QStringLiteral("action"), QStringLiteral("failoverEvents")},
                         {QStringLiteral("after"), 0}})
            .value(QStringLiteral("events"))
            .toArray();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.at(0).toObject().value(QStringLiteral("sequence")).toInteger(), 1);

    connection->stopVPNTunnel();
    EXPECT_EQ(connection->status(), VpnStatus::disconnecting);
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }));
    EXPECT_FALSE(connection->connectedDate());
    // The status can turn to disconnected before the provider has finished leaving, so the removal
    // of its socket file is waited for separately.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(socketPath(*manager)); }));
    EXPECT_TRUE(waitUntil([&] { return transitions().last() == 1; }));
    // The whole history: 1 before the start, 2 and 3 for connecting and connected, 4 and 3 for the
    // failover, 5 for the stop and 1 at its end. An extra or missing status anywhere fails this.
    EXPECT_EQ(transitions(), (QList<int>{1, 2, 3, 4, 3, 5, 1}));
    EXPECT_TRUE(connection->sendProviderMessage("{}", {}));
}

// The first app is destroyed while connected. A second one on the same folders must find the
// stored configuration and the tunnel still running behind its socket.
TEST_F(LinuxVpnSystemTest, TheTunnelOutlivesTheAppAndIsFoundAgain) {
    QString identifier;
    QDateTime connectedAt;
    {
        auto first = makeSystem();
        auto manager = install(*first);
        identifier = manager->identifier();
        startAndWaitConnected(manager->connection());
        connectedAt = *manager->connection()->connectedDate();
    }
    // The app's objects are gone here, yet the socket still exists: destroying the system must not
    // stop the provider.
    ASSERT_TRUE(QFile::exists(runtime.filePath(QStringLiteral("run/%1.sock").arg(identifier))));

    auto second = makeSystem();
    const auto loaded = runSync(second->loadAllFromPreferences());
    ASSERT_TRUE(loaded && !loaded->error);
    ASSERT_EQ(loaded->managers.size(), 1);
    const auto manager = loaded->managers.first();
    EXPECT_EQ(manager->identifier(), identifier);
    EXPECT_TRUE(manager->isEnabled());
    EXPECT_EQ(manager->protocolConfiguration()->providerBundleIdentifier,
              QStringLiteral("app.tovani.Tovani.SystemTunnel"));
    // No event loop turn lies between the load and this check, so loading has to include asking
    // the provider for its state.
    EXPECT_EQ(manager->connection()->status(), VpnStatus::connected)
        << "known as soon as the load is done";
    // Exact equality: the date must be the tunnel's own, not the moment the second app connected
    // to it.
    EXPECT_EQ(manager->connection()->connectedDate(), connectedAt);
    // Loading again must hand back the same connection object, since callers hold pointers to it
    // and listen to it across loads.
    const auto again = runSync(second->loadAllFromPreferences());
    EXPECT_EQ(again->managers.first()->connection(), manager->connection());

    manager->connection()->stopVPNTunnel();
    EXPECT_TRUE(
        waitUntil([&] { return manager->connection()->status() == VpnStatus::disconnected; }));
}

// Kills the provider with a signal it cannot handle, so nothing tells the app that the tunnel
// ended except the closed connection.
TEST_F(LinuxVpnSystemTest, AKilledProviderShowsAsDisconnected) {
    auto system = makeSystem();
    auto manager = install(*system);
    startAndWaitConnected(manager->connection());
    // The app does not expose the provider's process number, so a second connection to the socket
    // is opened just to read it from the kernel's peer credentials.
    QLocalSocket probe;
    probe.connectToServer(socketPath(*manager));
    ASSERT_TRUE(probe.waitForConnected(2000));
    const auto peer = PeerCredentials::of(probe.socketDescriptor());
    ASSERT_TRUE(peer);
    // The history already holds a 1 from before the start. Without clearing it, the wait for 1
    // below would succeed before the kill was noticed.
    notified.clear();
    ASSERT_EQ(::kill(pid_t(peer->pid), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return notified.contains(1); }));
    EXPECT_EQ(manager->connection()->status(), VpnStatus::disconnected);
    EXPECT_FALSE(manager->connection()->connectedDate());

    // The socket file it left behind does not stop the next start.
    startAndWaitConnected(manager->connection());
    manager->connection()->stopVPNTunnel();
    EXPECT_TRUE(
        waitUntil([&] { return manager->connection()->status() == VpnStatus::disconnected; }));
}

// The provider really runs as the current user. The second system is told to expect a different
// user, which gives the same mismatch as a foreign process on the socket without needing a second
// account.
TEST_F(LinuxVpnSystemTest, AProviderOfAnotherUserIsNotTrusted) {
    auto system = makeSystem();
    auto manager = install(*system);
    startAndWaitConnected(manager->connection());

    auto suspicious = makeSystem(currentUserId() + 1);
    const auto loaded = runSync(suspicious->loadAllFromPreferences());
    ASSERT_TRUE(loaded && loaded->managers.size() == 1);
    auto* untrusted = loaded->managers.first()->connection();
    // The configuration loads normally, but its connection neither shows the running tunnel nor
    // takes messages for it.
    EXPECT_EQ(untrusted->status(), VpnStatus::disconnected);
    EXPECT_TRUE(untrusted->sendProviderMessage("{}", {}));

    // The first system accepts the provider's user and still controls the tunnel, so it does the
    // stopping.
    manager->connection()->stopVPNTunnel();
    EXPECT_TRUE(
        waitUntil([&] { return manager->connection()->status() == VpnStatus::disconnected; }));
}

// Removes both ways to an engine, the environment variable and the search path, and expects the
// start call itself to return the reason instead of going through connecting first.
TEST_F(LinuxVpnSystemTest, WithoutAnEngineTheStartIsRefusedWithTheReason) {
    qunsetenv("TOVANI_ENGINE");
    const auto savedPath = qgetenv("PATH");
    qputenv("PATH", runtime.path().toUtf8());
    auto system = makeSystem();
    auto manager = install(*system);
    notified.clear();
    const auto refused =
        manager->connection()->startVPNTunnel({{QStringLiteral("config"), kPrimary}});
    // Restored before the assertions, because a fatal one would leave the test and keep the
    // changed search path for whatever runs later in this process.
    qputenv("PATH", savedPath);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, NetextError::Code::connectionFailed);
    EXPECT_TRUE(refused->localizedDescription.contains(QStringLiteral("xray")))
        << refused->localizedDescription.toStdString();
    EXPECT_EQ(manager->connection()->status(), VpnStatus::disconnected);
    EXPECT_FALSE(QFile::exists(socketPath(*manager)));
}

// Covers refusals that come before a provider runs, each with its own code: unsaved is stale,
// saving without a protocol is invalid, disabled is disabled, and a provider program that does not
// exist fails the connection.
TEST_F(LinuxVpnSystemTest, StartsAreRefusedForWhatCannotRun) {
    auto system = makeSystem();
    auto unsaved = system->makeManager();
    EXPECT_EQ(unsaved->connection()->startVPNTunnel({})->code,
              NetextError::Code::configurationStale);
    EXPECT_EQ(runSync(unsaved->saveToPreferences()).value()->code,
              NetextError::Code::configurationInvalid)
        << "a configuration needs a tunnel provider protocol";

    auto manager = install(*system);
    // The disabled flag is saved before the start is tried, so the stored configuration and the
    // manager agree on it.
    manager->setEnabled(false);
    ASSERT_FALSE(runSync(manager->saveToPreferences()).value());
    EXPECT_EQ(manager->connection()->startVPNTunnel({})->code,
              NetextError::Code::configurationDisabled);

    LinuxVpnSystem::Options options;
    options.dataFolder = data.path();
    options.runtimeFolder = runtime.filePath(QStringLiteral("run"));
    options.providerProgram = runtime.filePath(QStringLiteral("missing-program"));
    // Uses the same folders but a program path at which nothing exists. The failed launch has to
    // leave the status at disconnected, not stuck at connecting.
    LinuxVpnSystem missing(options);
    auto other = install(missing);
    const auto error = other->connection()->startVPNTunnel({});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, NetextError::Code::connectionFailed);
    EXPECT_EQ(other->connection()->status(), VpnStatus::disconnected);
}

// Removing a configuration while its tunnel runs must stop the tunnel, turn the connection invalid
// and leave nothing for the next app to load.
TEST_F(LinuxVpnSystemTest, RemovalInvalidatesTheConnection) {
    auto system = makeSystem();
    auto manager = install(*system);
    startAndWaitConnected(manager->connection());
    ASSERT_FALSE(runSync(manager->removeFromPreferences()).value());
    EXPECT_EQ(manager->connection()->status(), VpnStatus::invalid);
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(socketPath(*manager)); }))
        << "the removed configuration's tunnel is stopped";
    // Checked again after the provider has gone: its end must not turn the invalid connection back
    // into a merely disconnected one.
    EXPECT_EQ(manager->connection()->status(), VpnStatus::invalid);
    EXPECT_TRUE(runSync(makeSystem()->loadAllFromPreferences())->managers.isEmpty());
    EXPECT_EQ(runSync(manager->loadFromPreferences()).value()->code,
              NetextError::Code::configurationStale);
}

// Each intruder connects beside the app and sends one bad frame. Afterwards the app's own
// connection must still be answered with the primary configuration.
TEST_F(LinuxVpnSystemTest, GarbageOnTheSocketDoesNotHurtTheTunnel) {
    auto system = makeSystem();
    auto manager = install(*system);
    startAndWaitConnected(manager->connection());
    // Frames begin with a four-byte length, highest byte first. The first announces 4294967295
    // bytes and sends four, the second carries a JSON array where an object is expected, and the
    // third an object without a type. Sizes are passed explicitly because the zero bytes would
    // otherwise end the literals early.
    for (const auto& bytes : {QByteArray("\xff\xff\xff\xffxxxx", 8), QByteArray("\0\0\0\3[1]", 7),
                              QByteArray("\0\0\0\2{}", 6)}) {
        QLocalSocket intruder;
        intruder.connectToServer(socketPath(*manager));
        ASSERT_TRUE(intruder.waitForConnected(2000));
        intruder.write(bytes);
        intruder.flush();
        // Leaves the provider up to 300 ms to react. The result is ignored on purpose: dropping
        // the intruder and keeping it are both acceptable.
        intruder.waitForDisconnected(300);
    }
    EXPECT_EQ(
        ask(manager->connection(), QStringLiteral("activeConfig")).value(QStringLiteral("config")),
        kPrimary);
    EXPECT_EQ(manager->connection()->status(), VpnStatus::connected);
    manager->connection()->stopVPNTunnel();
    EXPECT_TRUE(
        waitUntil([&] { return manager->connection()->status() == VpnStatus::disconnected; }));
}

// A stop that was asked for shows at once, before a slow provider says anything:
// a status read right after the request never still says connected.
TEST_F(LinuxVpnSystemTest, AStopShowsAtOnceWhileTheProviderIsSlowToGoDown) {
    // The provider here is this very process: its stop deadline, which kills
    // the provider, must never pass.
    VirtualClock clock;
    // The clock is never advanced in this test, so time limits measured on it do not run out
    // however slow the machine is.
    auto system = makeSystem(std::nullopt, &clock);
    auto manager = system->makeManager();
    manager->setProtocolConfiguration(TunnelProviderProtocol{
        QStringLiteral("app.tovani.Tovani.SystemTunnel"), QStringLiteral("Tovani"), {}, true});
    manager->setEnabled(true);
    // A provider of our own on the configuration's socket that takes its time to stop.
    ASSERT_TRUE(QDir().mkpath(runtime.filePath(QStringLiteral("run"))));
    QLocalServer provider;
    // The app's connection: the one that speaks. The clean-up the app starts
    // when it first finds no provider may connect too, only to see one listens.
    QPointer<ProviderChannel> channel;
    QList<QJsonObject> received;
    QObject::connect(&provider, &QLocalServer::newConnection, &provider, [&] {
        auto* peer = new ProviderChannel(provider.nextPendingConnection(), &provider);
        QObject::connect(peer, &ProviderChannel::frameReceived, &provider,
                         [&, peer](const QJsonObject& frame) {
                             channel = peer;
                             received.append(frame);
                         });
        // Sent without being asked on each new connection: this is how the app learns that the
        // tunnel is up.
        peer->send({{QStringLiteral("type"), QStringLiteral("state")},
                    {QStringLiteral("status"), int(VpnStatus::connected)}});
    });
    // Saved before the server listens, so the app first finds no provider. The load below makes it
    // look again and connect.
    const auto saved = runSync(manager->saveToPreferences());
    ASSERT_TRUE(saved && !*saved);
    ASSERT_TRUE(provider.listen(socketPath(*manager)));
    QCoreApplication::processEvents();
    auto* connection = manager->connection();
    ASSERT_TRUE(runSync(system->loadAllFromPreferences()));
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::connected; }));

    connection->stopVPNTunnel();
    // Read with no event processed since the request, so the status must come from the request
    // itself and not from anything the provider said.
    EXPECT_EQ(connection->status(), VpnStatus::disconnecting);
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received.last().value(QStringLiteral("type")), QStringLiteral("stop"));
    // Still up for a while, as it tells before it answers a message.
    bool answered = false;
    // Shows that messages still pass while the stop is pending. It is the second frame after the
    // stop, which is why the wait below expects two.
    ASSERT_FALSE(connection->sendProviderMessage("{}", [&](auto) { answered = true; }));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    // A late state that contradicts the stop. It travels ahead of the reply on the same
    // connection, so once the reply has been handled this frame has been too, and the status check
    // below tests its effect.
    channel->send({{QStringLiteral("type"), QStringLiteral("state")},
                   {QStringLiteral("status"), int(VpnStatus::connected)}});
    // The reply repeats the id of the message it answers, which is how the app finds the callback
    // to run.
    channel->send({{QStringLiteral("type"), QStringLiteral("reply")},
                   {QStringLiteral("id"), received.last().value(QStringLiteral("id"))}});
    ASSERT_TRUE(waitUntil([&] { return answered; }));
    EXPECT_EQ(connection->status(), VpnStatus::disconnecting);

    channel->close();
    EXPECT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }));
}

namespace {

// The configuration's clean-up runs, with a stand-in provider program that
// only cleans up: each run is recorded and waits until the test ends it with
// an exit code, so runs can be counted while they last.
class LinuxVpnCleanUpTest : public LinuxVpnSystemTest {
protected:
    // Sets up the script, the pipe it waits on and the file it records to, then captures the log,
    // since failed clean-ups are observed through their log lines.
    void SetUp() override {
        LinuxVpnSystemTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(data.filePath(QStringLiteral("bin"))));
        program = data.filePath(QStringLiteral("bin/tovani-tunnel"));
        const auto runs = data.filePath(QStringLiteral("runs"));
        const auto release = data.filePath(QStringLiteral("release"));
        // A named pipe lets the test decide when each run ends and with which code: a run blocks
        // reading it until a line is written.
        ASSERT_EQ(::mkfifo(QFile::encodeName(release).constData(), 0600), 0);
        // Held open for reading and writing, so a run's open never blocks and
        // each line written ends one run.
        releaseFd = ::open(QFile::encodeName(release).constData(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(releaseFd, 0);
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Anything but a clean-up exits with 3 at once, so a start that launches this program gets
        // no provider. A clean-up appends its arguments to the runs file before it blocks, so a
        // run can be counted while it lasts.
        script.write(QStringLiteral("#!/bin/sh\n"
                                    "[ \"$1\" = --clean-up ] || exit 3\n"
                                    "echo \"$*\" >> '%1'\n"
                                    "read code < '%2'\n"
                                    "exit \"$code\"\n")
                         .arg(runs, release)
                         .toUtf8());
        // Closed before it can be run: the text must have reached the file, and Linux refuses to
        // execute a file that is open for writing.
        script.close();
        ASSERT_TRUE(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner));
        qInstallMessageHandler(LogCapture::handler);
        LogCapture::clear();
    }

    // Writes one 0 per remaining run and waits up to five seconds for the count to fall before
    // writing the next. It gives up when a write fails or the count does not fall, so a stuck
    // process cannot hang the suite. The pipe is closed last, because the blocked runs need it to
    // end.
    void TearDown() override {
        qInstallMessageHandler(nullptr);
        // Whatever still runs ends.
        while (running() > 0 && ::write(releaseFd, "0\n", 2) == 2 &&
               waitUntil([&, before = running()] { return running() < before; }, 5s)) {
        }
        ::close(releaseFd);
    }

    std::unique_ptr<LinuxVpnSystem> makeCleaningSystem() {
        LinuxVpnSystem::Options options;
        options.clock = &clock;
        options.dataFolder = data.path();
        options.runtimeFolder = runtimeFolder();
        options.providerProgram = program;
        // Names a path at which the fixture creates nothing. The runs have to be direct children
        // of this process, because running() counts only those.
        options.supervisorProgram = data.filePath(QStringLiteral("no-supervisor"));
        return std::make_unique<LinuxVpnSystem>(options);
    }

    // Sets the rules and the flag together and saves them. The tables below use this always-on
    // setting as the kill switch: on means that an end is not followed by a clean-up.
    void saveOnDemand(TunnelProviderManager& manager, bool onDemand) {
        manager.setOnDemandRules(onDemand
                                     ? QList<OnDemandRule>{OnDemandRule::connectOnAnyInterface()}
                                     : QList<OnDemandRule>{});
        manager.setOnDemandEnabled(onDemand);
        const auto saved = runSync(manager.saveToPreferences());
        EXPECT_TRUE(saved && !*saved);
    }

    // Runs under way now: this process's children that run the stand-in,
    // or have just started and show no arguments yet.
    int running() const {
        int count = 0;
        for (const auto& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
            // Entries without these files, and processes that ended since the listing, are
            // skipped. Links such as /proc/self lead to this process, which is not its own child
            // and so is not counted.
            if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly)) {
                continue;
            }
            const auto status = stat.readAll();
            // "pid (name) state ppid ...", where the name may hold anything.
            const auto fields = status.mid(status.lastIndexOf(')') + 2).split(' ');
            // For "812 (a) b) S 400 1" the text after the last bracket splits into S and 400, the
            // state and the parent. State Z is a process that has ended but is not yet reaped,
            // which must not count as running.
            if (fields.size() < 2 || fields[0] == "Z" || fields[1].toLongLong() != ::getpid()) {
                continue;
            }
            // The arguments are separated by zero bytes. The script is started through its
            // interpreter, so its path is not the first argument and is looked for among them.
            const auto arguments = cmdline.readAll();
            count +=
                arguments.isEmpty() || arguments.split('\0').contains(QFile::encodeName(program));
        }
        return count;
    }

    // Ends one run with `code`.
    void release(int code) {
        // The line is the exit code the script reads, so 1 is sent as two bytes. Without a waiting
        // run it stays in the pipe and ends the next one at once, so tests check that a run is
        // under way first.
        const auto line = QByteArray::number(code) + '\n';
        ASSERT_EQ(::write(releaseFd, line.constData(), size_t(line.size())), line.size());
    }

    // The arguments of every run so far.
    QStringList runs() const {
        QFile file(data.filePath(QStringLiteral("runs")));
        // The file appears with the first run, so failing to open it means that none has started.
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    // The app's lines that say a clean-up failed.
    QStringList failures() const {
        // A failed run is known by this phrase in the log. The retry test counts these lines to
        // know that the app has noticed the exit, which comes later than the exit itself.
        return LogCapture::lines().filter(QStringLiteral("removing what the ended tunnel left"));
    }

    // Shared with the system under test. A retry falls due only when a test advances it, so delays
    // are checked exactly and cost no real time.
    VirtualClock clock;
    QString program;
    int releaseFd = -1;
};

// Every event that asks for a clean-up while one runs adds one run after it,
// not a process beside it; each run waits for a held owner lock.
TEST_F(LinuxVpnCleanUpTest, CleanUpsRunOneAtATimeAndOnceMoreAfter) {
    auto system = makeCleaningSystem();
    auto manager = install(*system);
    auto* connection = manager->connection();
    ASSERT_EQ(running(), 1) << "no provider answers: what an earlier run left is removed";

    // Nine requests in all, three per round: always-on turned on, turned off, and a load. The
    // count must stay at one throughout, and the run that follows must stand for all of them.
    for (int round = 0; round < 3; ++round) {
        saveOnDemand(*manager, true);
        saveOnDemand(*manager, false);
        runSync(system->loadAllFromPreferences());
        EXPECT_EQ(running(), 1);
    }

    release(0);
    // Ending the first run must start exactly one more. Both conditions are needed, since a single
    // run still under way would satisfy the second alone.
    ASSERT_TRUE(waitUntil([&] { return runs().size() == 2 && running() == 1; }));
    // Fails the second run so that its end shows as a leftover. No third one follows, since a
    // retry would need the clock, which stands still.
    release(1);
    ASSERT_TRUE(waitUntil([&] { return connection->leftover().has_value(); }));
    EXPECT_EQ(running(), 0);
    EXPECT_EQ(runs().size(), 2);
    // Each run must name this configuration's socket and ask to wait for the lock's owner, in this
    // order, because the check compares the beginning of the recorded line.
    for (const auto& run : runs()) {
        EXPECT_TRUE(run.startsWith(QStringLiteral("--clean-up --wait-for-owner --socket ") +
                                   socketPath(*manager)))
            << run.toStdString();
    }
}

// A start tells the senders still waiting on the ended provider that no
// answer comes only once it is launching: one that asks again sees the
// start under way, not the end before it.
TEST_F(LinuxVpnCleanUpTest, ASenderToldNothingComesSeesTheStartUnderWay) {
    // Pins the order inside a start: the status changes to connecting first, and then the
    // callbacks of unanswered messages are run. In the other order a caller would read
    // disconnected and try to start a second time.
    auto system = makeCleaningSystem();
    auto manager = system->makeManager();
    manager->setProtocolConfiguration(TunnelProviderProtocol{
        QStringLiteral("app.tovani.Tovani.SystemTunnel"), QStringLiteral("Tovani"), {}, true});
    manager->setEnabled(true);
    // A provider of our own that tells its end but keeps the connection open.
    QLocalServer provider;
    QPointer<ProviderChannel> channel;
    QList<QJsonObject> received;
    QObject::connect(&provider, &QLocalServer::newConnection, &provider, [&] {
        channel = new ProviderChannel(provider.nextPendingConnection(), &provider);
        QObject::connect(channel, &ProviderChannel::frameReceived, &provider,
                         [&](const QJsonObject& frame) { received.append(frame); });
        channel->send({{QStringLiteral("type"), QStringLiteral("state")},
                       {QStringLiteral("status"), int(VpnStatus::connected)}});
    });
    ASSERT_TRUE(QDir().mkpath(runtimeFolder()));
    // Listens before the save, so the app finds a running provider at once and starts no clean-up.
    ASSERT_TRUE(provider.listen(socketPath(*manager)));
    ASSERT_FALSE(runSync(manager->saveToPreferences()).value());
    auto* connection = manager->connection();
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::connected; }));

    std::optional<VpnStatus> seen;
    // Runs when the app gives up on the answer. It notes the status at that moment and starts
    // again from within the callback, which must be accepted, because the outer start is still on
    // the stack.
    ASSERT_FALSE(connection->sendProviderMessage("{}", [&](std::optional<QByteArray>) {
        seen = connection->status();
        EXPECT_FALSE(connection->startVPNTunnel({})) << "asked again, it is under way";
    }));
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty(); }));
    // Stops new connections while the existing one stays open, so the start below cannot reach
    // this server again.
    provider.close();
    channel->send({{QStringLiteral("type"), QStringLiteral("state")},
                   {QStringLiteral("status"), int(VpnStatus::disconnected)}});
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }));
    // The tunnel has ended but its connection is still open, so the sender has not been told
    // anything yet.
    ASSERT_FALSE(seen);

    ASSERT_FALSE(connection->startVPNTunnel({}));
    // Checked with no event processed after the start, so the callback must have run inside that
    // call.
    EXPECT_EQ(seen, VpnStatus::connecting);
    // The script exits with 3 when started as a provider. Advancing 50 ms per poll lets the
    // start's waiting on the virtual clock run out, so the connection falls back to disconnected.
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(50ms);
        return connection->status() == VpnStatus::disconnected;
    })) << "the stand-in program is no provider";
}

// A failed clean-up is tried again, each time a while later, until what
// stays is gone or something else takes care of it.
struct RetryEnd {
    // The four ways in which retrying stops. Success and a new start also clear the leftover shown
    // to the user, while turning always-on on or removing the configuration only stops the retries
    // and leaves it shown.
    enum class How { aRunSucceeds, aTunnelStarts, alwaysOnIsTurnedOn, theConfigurationGoes };
    const char* name;
    How how;
    // What is left shown afterwards.
    bool leftoverShown;
};

// Googletest finds this overload by its name and prints the row's name in failures instead of the
// raw bytes of the struct.
void PrintTo(const RetryEnd& end, std::ostream* out) {
    *out << end.name;
}

class CleanUpRetryTable : public LinuxVpnCleanUpTest,
                          public ::testing::WithParamInterface<RetryEnd> {
protected:
    // Ends the retries as `how` says.
    void end(RetryEnd::How how, TunnelProviderManager& manager) {
        auto* connection = manager.connection();
        switch (how) {
        case RetryEnd::How::aRunSucceeds:
            // Seven runs have failed by now and the delay has reached its cap, so 30 seconds bring
            // the next run exactly.
            clock.advance(30s);
            ASSERT_EQ(running(), 1);
            release(0);
            ASSERT_TRUE(waitUntil([&] { return !connection->leftover(); }));
            break;
        case RetryEnd::How::aTunnelStarts: {
            // A provider of our own answers on the socket.
            auto* provider = new QLocalServer(connection);
            // The server is a child of the connection, so it goes on answering after this function
            // returns, through the hour the test still advances.
            QObject::connect(provider, &QLocalServer::newConnection, provider, [provider] {
                auto* channel = new ProviderChannel(provider->nextPendingConnection(), provider);
                channel->send({{QStringLiteral("type"), QStringLiteral("state")},
                               {QStringLiteral("status"), int(VpnStatus::connected)}});
            });
            ASSERT_TRUE(provider->listen(socketPath(manager)));
            // The start launches the script, which exits at once, but the connection succeeds
            // because this server is the one listening on the socket.
            ASSERT_FALSE(connection->startVPNTunnel({}));
            EXPECT_FALSE(connection->leftover()) << "a start removes it";
            ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::connected; }));
            // The stand-in program, started as a provider, leaves at once.
            ASSERT_TRUE(waitUntil([&] { return running() == 0; }));
            break;
        }
        case RetryEnd::How::alwaysOnIsTurnedOn:
            saveOnDemand(manager, true);
            break;
        case RetryEnd::How::theConfigurationGoes: {
            // Earlier failures are already in the log, so the wait is for one more than before.
            // The line it brings must not promise another try, because the configuration is gone.
            const auto failed = failures().size();
            ASSERT_FALSE(runSync(manager.removeFromPreferences()).value());
            ASSERT_EQ(running(), 1) << "its own clean-up runs at once";
            release(1);
            ASSERT_TRUE(waitUntil([&] { return failures().size() == failed + 1; }));
            EXPECT_FALSE(failures().last().contains(QStringLiteral("trying again")));
            break;
        }
        }
    }
};

// Fails every run up to the cap, checks each delay to the millisecond, then stops the retries in
// the way the row names and shows that an hour brings no further run.
TEST_P(CleanUpRetryTable, AFailedCleanUpIsTriedAgainWithGrowingDelays) {
    auto system = makeCleaningSystem();
    auto manager = install(*system);
    auto* connection = manager->connection();
    ASSERT_EQ(running(), 1);

    // Seconds before each retry: doubled from 2 up to 16, then held at 30 where doubling would
    // give 32. The second 30 shows that the cap stays.
    const QList<int> delays{2, 4, 8, 16, 30, 30};
    for (qsizetype i = 0; i < delays.size(); ++i) {
        release(1);
        ASSERT_TRUE(waitUntil([&] { return failures().size() == i + 1; }));
        const auto line = failures().last();
        EXPECT_TRUE(line.contains(QStringLiteral("exited with 1")) &&
                    line.contains(QStringLiteral("journalctl -t tovani-tunnel")) &&
                    line.contains(QStringLiteral("trying again in %1 s").arg(delays[i])))
            << line.toStdString();
        ASSERT_EQ(running(), 0);
        ASSERT_TRUE(connection->leftover());
        EXPECT_EQ(connection->leftover()->remedy, TunnelLeftover::Remedy::reconnect);
        // Stops one millisecond short, so a retry that comes early is caught, then takes the last
        // step and expects it at once. For the first row that is 1.999 s without a run and one at
        // 2 s.
        clock.advance(std::chrono::seconds(delays[i]) - 1ms);
        EXPECT_EQ(running(), 0);
        clock.advance(1ms);
        ASSERT_EQ(running(), 1);
    }
    release(1);
    // The loop ended with the seventh run under way: the first one and six retries. Its failure is
    // the seventh line, and from there the row's ending takes over.
    ASSERT_TRUE(waitUntil([&] { return failures().size() == delays.size() + 1; }));

    end(GetParam().how, *manager);
    clock.advance(1h);
    EXPECT_EQ(running(), 0) << "no more retries";
    EXPECT_EQ(connection->leftover().has_value(), GetParam().leftoverShown);
}

// The last argument turns each row's name into the test's name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ends, CleanUpRetryTable,
    ::testing::Values(RetryEnd{"ARunSucceeds", RetryEnd::How::aRunSucceeds, false},
                      RetryEnd{"ATunnelStarts", RetryEnd::How::aTunnelStarts, false},
                      RetryEnd{"AlwaysOnIsTurnedOn", RetryEnd::How::alwaysOnIsTurnedOn, true},
                      RetryEnd{"TheConfigurationGoes", RetryEnd::How::theConfigurationGoes, true}),
    [](const auto& info) { return std::string(info.param.name); });

// How a followed tunnel ends decides whether the app cleans up after it: at
// once after an end nobody asked for or one that left what the user's
// clean-up removes, while the kill switch is off; never while it is on.
struct TunnelEnd {
    const char* name;
    // Stands for the kill switch: while it is on, the end must start no clean-up.
    bool onDemand;
    // The provider's last state frame before its connection closes; none: it died.
    std::optional<QJsonObject> lastState;
    // How many runs the end must cause, 0 or 1. It is compared with the runs under way and again
    // with the total at the end of the test.
    int cleanUps;
    std::optional<TunnelLeftover> leftover;
    // Given a default so that rows about ends that are not refusals can leave it out.
    std::optional<TunnelRefusal> refusal = std::nullopt;
};

void PrintTo(const TunnelEnd& end, std::ostream* out) {
    *out << end.name;
}

class TunnelEndTable : public LinuxVpnCleanUpTest,
                       public ::testing::WithParamInterface<TunnelEnd> {};

// Follows a provider that is already up, lets it end as the row says, and compares what the app
// shows and whether it cleans up. The provider listens before the configuration is saved, so no
// clean-up from the save itself disturbs the count.
TEST_P(TunnelEndTable, CleansUpOnceWhenTheEndMayHaveLeftSomething) {
    const auto& row = GetParam();
    auto system = makeCleaningSystem();
    auto manager = system->makeManager();
    manager->setProtocolConfiguration(TunnelProviderProtocol{
        QStringLiteral("app.tovani.Tovani.SystemTunnel"), QStringLiteral("Tovani"), {}, true});
    manager->setEnabled(true);
    // A provider of our own runs before the configuration is stored.
    QLocalServer provider;
    QPointer<ProviderChannel> channel;
    QObject::connect(&provider, &QLocalServer::newConnection, &provider, [&] {
        channel = new ProviderChannel(provider.nextPendingConnection(), &provider);
        channel->send({{QStringLiteral("type"), QStringLiteral("state")},
                       {QStringLiteral("status"), int(VpnStatus::connected)}});
    });
    ASSERT_TRUE(QDir().mkpath(runtimeFolder()));
    ASSERT_TRUE(provider.listen(socketPath(*manager)));
    saveOnDemand(*manager, row.onDemand);
    auto* connection = manager->connection();
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::connected; }));
    ASSERT_EQ(running(), 0);

    // Without a last state the connection just closes, as it does when a provider is killed.
    if (row.lastState) {
        channel->send(*row.lastState);
    }
    channel->close();
    // Stops listening too, so the app finds no provider when it looks again and cannot mistake
    // this server for a new tunnel.
    provider.close();
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }));
    EXPECT_EQ(connection->leftover(), row.leftover);
    EXPECT_EQ(connection->refusal(), row.refusal);
    // The socket's going settles the configuration again, as this does.
    runSync(system->loadAllFromPreferences());
    // The closed connection and the load both settle the configuration, yet together they may
    // cause one run at most.
    EXPECT_EQ(running(), row.cleanUps);
    // Even after a failed run another load must not start a second one: the repeat belongs to the
    // retry delay, which does not pass while the clock stands still.
    if (row.cleanUps > 0) {
        release(1);
        ASSERT_TRUE(waitUntil([&] { return !failures().isEmpty(); }));
        runSync(system->loadAllFromPreferences());
        EXPECT_EQ(running(), 0) << "once per end";
    }
    if (row.refusal && row.onDemand) {
        // Nothing was set up, so no kept filter waits for the switch to go off.
        saveOnDemand(*manager, false);
        EXPECT_EQ(running(), 0);
    }
    EXPECT_EQ(runs().size(), row.cleanUps);
}

// Builds the provider's last state frame. `requested` says whether somebody asked for the stop.
// With no value the key is left out, and so is an empty leftBehind, to show how the app treats a
// frame without them.
QJsonObject downState(std::optional<bool> requested, QJsonObject leftBehind = {}) {
    QJsonObject state{{QStringLiteral("type"), QStringLiteral("state")},
                      {QStringLiteral("status"), int(VpnStatus::disconnected)}};
    if (requested) {
        state.insert(QStringLiteral("requested"), *requested);
    }
    if (!leftBehind.isEmpty()) {
        state.insert(QStringLiteral("leftBehind"), leftBehind);
    }
    return state;
}

// The remedy travels as a word, "reconnect" or "administrator", and the rows expect the matching
// Remedy value back.
QJsonObject leftBehind(const QString& what, const QString& remedy) {
    return {{QStringLiteral("what"), what}, {QStringLiteral("remedy"), remedy}};
}

// The down state of a start refused because another tunnel holds the computer.
QJsonObject refusedState(std::optional<uint> user, bool live) {
    QJsonObject refusedBy{{QStringLiteral("live"), live}};
    if (user) {
        // The cast is needed because a QJsonValue can be made from several number types but not
        // from an unsigned int, which would be ambiguous.
        refusedBy.insert(QStringLiteral("user"), qint64(*user));
    }
    // On its own, an end nobody requested leads to a clean-up. The refusedBy entry must override
    // that, which the refused row with the kill switch off shows by expecting none.
    auto state = downState(false);
    state.insert(QStringLiteral("reason"), QStringLiteral("another tunnel holds the lock"));
    state.insert(QStringLiteral("refusedBy"), refusedBy);
    return state;
}

const QString kRuleStays = QStringLiteral("rule priority 5210 to 10.0.0.0/8");
const QString kOtherUsers = QStringLiteral("a filter of uid 1001");

// In the expected refusals the second value is true just for the row naming the current user, and
// the third repeats `live`. The administrator's command is filled in only where the other user's
// set-up has already ended, since a clean-up is no help against a running tunnel.
INSTANTIATE_TEST_SUITE_P(
    Ends, TunnelEndTable,
    ::testing::Values(
        TunnelEnd{"ItDied", false, std::nullopt, 1, std::nullopt},
        TunnelEnd{"ItDiedWithTheKillSwitchOn", true, std::nullopt, 0, std::nullopt},
        TunnelEnd{"ItEndedByItself", false, downState(false), 1, std::nullopt},
        TunnelEnd{"ItEndedByItselfWithTheKillSwitchOn", true, downState(std::nullopt), 0,
                  std::nullopt},
        TunnelEnd{"ItWasStopped", false, downState(true), 0, std::nullopt},
        TunnelEnd{"ItsStopLeftPartForTheUser", false,
                  downState(true, leftBehind(kRuleStays, QStringLiteral("reconnect"))), 1,
                  TunnelLeftover{kRuleStays, TunnelLeftover::Remedy::reconnect, {}}},
        // Cleaned up until the kernel shows it gone, whoever removes it.
        TunnelEnd{"ItsStopLeftPartForTheAdministrator", false,
                  downState(true, leftBehind(kOtherUsers, QStringLiteral("administrator"))), 1,
                  TunnelLeftover{kOtherUsers, TunnelLeftover::Remedy::administrator,
                                 QStringLiteral("sudo %1 --clean-up --all-users")
                                     .arg(ProviderInstallation::standard().installedProgram)}},
        // A refused start set nothing up: nothing is shown left, nothing cleaned up.
        TunnelEnd{"ItsStartWasRefusedForAnotherUsersTunnel", false, refusedState(1001, true), 0,
                  std::nullopt, TunnelRefusal{1001, false, true, {}}},
        TunnelEnd{"ItsStartWasRefusedForAnotherUsersEndedSetUp", true, refusedState(1001, false), 0,
                  std::nullopt,
                  TunnelRefusal{1001, false, false,
                                QStringLiteral("sudo %1 --clean-up --all-users")
                                    .arg(ProviderInstallation::standard().installedProgram)}},
        TunnelEnd{"ItsStartWasRefusedForTheUsersOwnTunnel", true,
                  refusedState(currentUserId(), true), 0, std::nullopt,
                  TunnelRefusal{currentUserId(), true, true, {}}},
        TunnelEnd{"ItsStartWasRefusedNamingNoUser", false, refusedState(std::nullopt, true), 0,
                  std::nullopt, TunnelRefusal{std::nullopt, false, true, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A provider whose tunnel ended may hold its connection a moment while it
// leaves: a start right then goes to the provider it launches, never to that one.
TEST_F(LinuxVpnCleanUpTest, AStartRightAfterAnEndGoesToTheNewProviderNotToTheLeavingOne) {
    auto system = makeCleaningSystem();
    auto manager = system->makeManager();
    manager->setProtocolConfiguration(TunnelProviderProtocol{
        QStringLiteral("app.tovani.Tovani.SystemTunnel"), QStringLiteral("Tovani"), {}, true});
    manager->setEnabled(true);
    // Providers of our own on the configuration's socket: each connection, and the frames it got.
    struct Peer {
        // Guarded, because the channel belongs to the server and may be deleted before this record
        // is.
        QPointer<ProviderChannel> channel;
        QList<QJsonObject> received;
    };
    // Each peer is allocated on its own, because the frame handlers keep references that must
    // survive the vector growing. Declared before the server, so the server and its channels are
    // destroyed first and no handler outlives its peer.
    std::vector<std::unique_ptr<Peer>> peers;
    QLocalServer provider;
    QObject::connect(&provider, &QLocalServer::newConnection, &provider, [&] {
        auto& peer = *peers.emplace_back(std::make_unique<Peer>());
        peer.channel = new ProviderChannel(provider.nextPendingConnection(), &provider);
        QObject::connect(peer.channel, &ProviderChannel::frameReceived, &provider,
                         [&peer](const QJsonObject& frame) { peer.received.append(frame); });
        peer.channel->send({{QStringLiteral("type"), QStringLiteral("state")},
                            {QStringLiteral("status"), int(VpnStatus::connected)}});
    });
    ASSERT_TRUE(QDir().mkpath(runtimeFolder()));
    ASSERT_TRUE(provider.listen(socketPath(*manager)));
    saveOnDemand(*manager, false);
    auto* connection = manager->connection();
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::connected; }));
    ASSERT_EQ(peers.size(), 1u);
    auto& leaving = *peers.front();

    // The tunnel ends; its provider keeps the connection open on its way out.
    leaving.channel->send(downState(true));
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }));
    // Pins the situation under test: the app already shows disconnected while the old connection
    // is still open and could be taken for a usable one.
    ASSERT_TRUE(leaving.channel->isOpen());
    ASSERT_FALSE(connection->startVPNTunnel({{QStringLiteral("config"), kPrimary}}));

    // Counts start frames alone, since a peer may receive other frames that say nothing about
    // where the start went.
    const auto starts = [](const Peer& peer) {
        return std::count_if(peer.received.begin(), peer.received.end(), [](const auto& frame) {
            return frame.value(QStringLiteral("type")) == QStringLiteral("start");
        });
    };
    // Looks at all peers, so a start sent to the wrong one ends the wait too and is reported by
    // the checks below instead of as a timeout.
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(peers.begin(), peers.end(),
                           [&](const auto& peer) { return starts(*peer) > 0; });
    }));
    EXPECT_EQ(starts(leaving), 0) << "the start went to the provider that was leaving";
    // Fatal, because the last check takes the newest peer to be the new connection, which holds
    // only if exactly one was added.
    ASSERT_EQ(peers.size(), 2u) << "the start did not connect to the socket again";
    EXPECT_EQ(starts(*peers.back()), 1);
}

} // namespace
