/*
 * Runs a provider server on a local socket in a temporary folder and talks to it as clients do,
 * checking who is let in, what they hear and when the server ends. A test calls listen first and
 * then builds clients, which record their frames. Socket traffic is awaited with waitUntil, while
 * deadlines pass only when a test advances the virtual clock, and so a request must have reached
 * the provider before time is moved. Among the statuses asserted, 2 greets a new client, 3 follows
 * once the tunnel is up and 1 comes last.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include "platform/os/peer_credentials.h"
#include "platform/netext/wire/provider_channel.h"
#include "platform/netext/wire/provider_frames.h"
#include "platform/testing/virtual_clock.h"
#include "provider/provider_server.h"
#include "provider/simulated_engine.h"
#include "provider/tests/held_keychain.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using namespace tovani::platform;
using tovani::provider::FailoverLog;
using tovani::provider::PacketTunnelProvider;
using tovani::provider::ProviderServer;
using tovani::provider::RunningStateStore;
using tovani::provider::SimulatedEngine;
using tovani::testing::HeldKeychain;
using tovani::testing::waitUntil;
namespace frames = tovani::platform::provider_frames;

namespace {

// A client of the server, recording what it hears.
struct Client {
    // Connects before the channel takes the socket over. The handlers capture `this`, so a client
    // has to stay where it was built. A failed connection is recorded, but construction goes on.
    explicit Client(const QString& path) {
        auto* socket = new QLocalSocket;
        socket->connectToServer(path);
        EXPECT_TRUE(waitUntil([&] { return socket->state() == QLocalSocket::ConnectedState; }));
        channel = std::make_unique<ProviderChannel>(socket);
        QObject::connect(channel.get(), &ProviderChannel::frameReceived,
                         [this](const QJsonObject& frame) { heard.append(frame); });
        QObject::connect(channel.get(), &ProviderChannel::closed, [this] { closed = true; });
    }

    // Keeps the order of arrival and skips replies, so a test can compare the whole course of
    // states, such as 2 and then 1.
    QList<int> statuses() const {
        QList<int> values;
        for (const auto& frame : heard) {
            if (frame.value(frames::type) == frames::state) {
                values.append(frame.value(frames::status).toInt());
            }
        }
        return values;
    }

    std::unique_ptr<ProviderChannel> channel;
    QList<QJsonObject> heard;
    bool closed = false;
};

class ProviderServerTest : public ::testing::Test {
protected:
    // The handler for the end is connected before listening, so an early end cannot be missed. A
    // failed assertion here returns from this helper only; the calling test goes on.
    void listen(uint allowedUser) {
        server = std::make_unique<ProviderServer>(provider, allowedUser, clock);
        QObject::connect(server.get(), &ProviderServer::finished, [this] { finished = true; });
        QString error;
        ASSERT_TRUE(server->listen(path, &error)) << error.toStdString();
    }

    // Declaration order matters: the paths below come from the folder, and the server, declared
    // after the provider and the clock it is built with, is destroyed before them.
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("p.sock"));
    VirtualClock clock;
    FailoverLog failovers{folder.filePath(QStringLiteral("failover.json"))};
    // The engine shares the provider's clock, so one advance moves both.
    PacketTunnelProvider provider{
        clock, failovers, std::make_unique<SimulatedEngine>(clock), {}, {}};
    std::unique_ptr<ProviderServer> server;
    bool finished = false;
};

} // namespace

TEST_F(ProviderServerTest, ServesStartMessagesAndStopThenLetsGoOfItsSocket) {
    listen(currentUserId());
    Client app(path);
    Client watcher(path);
    // Both clients must be known to the server before the start, or the watcher could miss the
    // change it is there to see.
    ASSERT_TRUE(waitUntil([&] { return !app.heard.isEmpty() && !watcher.heard.isEmpty(); }));
    app.channel->send(
        {{frames::type, frames::start},
         {frames::options, QJsonObject{{QStringLiteral("config"), QStringLiteral("{}")}}}});
    // Time moved before the start arrived would not count for the engine.
    ASSERT_TRUE(waitUntil([&] { return provider.hasStarted(); }));
    clock.advance(100ms);
    ASSERT_TRUE(waitUntil([&] { return watcher.statuses().endsWith(3); }));
    EXPECT_TRUE(watcher.heard.last().value(frames::connectedDate).isDouble());

    // The question travels as base64 text inside the JSON frame, and the answer comes back the
    // same way.
    const auto question =
        QJsonDocument(QJsonObject{{QStringLiteral("action"), QStringLiteral("activeConfig")}})
            .toJson();
    app.channel->send({{frames::type, frames::message},
                       {frames::id, 7},
                       {frames::data, QString::fromLatin1(question.toBase64())}});
    app.channel->send({{frames::type, frames::message}, {frames::id, 8}, {frames::data, "%%%"}});
    // Four frames: the state on joining, the connected state and two replies. The replies come in
    // the order asked, so 7 is next to last and 8 is last.
    ASSERT_TRUE(waitUntil([&] { return app.heard.size() >= 4; }));
    const auto answer = app.heard.at(app.heard.size() - 2);
    EXPECT_EQ(answer.value(frames::id).toInt(), 7);
    EXPECT_EQ(QByteArray::fromBase64(answer.value(frames::data).toString().toLatin1()),
              QByteArray(R"({"config":"{}"})"));
    EXPECT_EQ(app.heard.last(), (QJsonObject{{frames::type, frames::reply}, {frames::id, 8}}))
        << "undecodable data is answered without data";

    // The client that did not start the tunnel stops it, and the other one hears the end too.
    watcher.channel->send({{frames::type, frames::stop}});
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_EQ(app.statuses().last(), 1);
    EXPECT_TRUE(waitUntil([&] { return app.closed && watcher.closed; }));
    EXPECT_FALSE(QFile::exists(path));
}

// A stop whose removal of the kept state outlasts the provider's wait: the
// clients hear the end in time and the socket goes, but the process is told
// to leave only once the keychain answered, so the removal is never dropped.
TEST_F(ProviderServerTest, FinishesOnlyOnceTheKeychainAnsweredTheRemovalOfTheKeptState) {
    // Answers nothing until release is called, which stands for a keychain that hangs.
    HeldKeychain keychain;
    const RunningStateStore store(keychain, QStringLiteral("group"), QStringLiteral("tunnel-1"));
    provider.keepRunningState(&store);
    listen(currentUserId());
    Client app(path);
    app.channel->send(
        {{frames::type, frames::start},
         {frames::options, QJsonObject{{QStringLiteral("config"), QStringLiteral("{}")}}}});
    ASSERT_TRUE(waitUntil([&] { return provider.hasStarted(); }));
    // Up without the keep, which hangs.
    clock.advance(2100ms);
    ASSERT_TRUE(waitUntil([&] { return app.statuses().endsWith(3); }));

    app.channel->send({{frames::type, frames::stop}});
    // The stop must have reached the provider first, so that the five seconds count against its
    // wait for the removal.
    ASSERT_TRUE(waitUntil([&] { return provider.endedByRequest(); }));
    clock.advance(5s);
    ASSERT_TRUE(waitUntil([&] { return app.closed; }));
    EXPECT_EQ(app.statuses().last(), 1);
    EXPECT_FALSE(QFile::exists(path));
    // Past the clients' flush too.
    clock.advance(2s);
    // An absence cannot be waited for, so pending events are run once to let a premature end show
    // itself.
    QCoreApplication::processEvents();
    EXPECT_FALSE(finished) << "the removal still waits for the keychain";

    keychain.release(keychain_status::success);
    EXPECT_TRUE(waitUntil([&] { return finished; }));
}

TEST_F(ProviderServerTest, RefusesClientsOfAnotherUser) {
    // Allowing the next user number makes this process the stranger. The connection itself
    // succeeds; the refusal shows as a close without a single frame.
    listen(currentUserId() + 1);
    Client stranger(path);
    EXPECT_TRUE(waitUntil([&] { return stranger.closed; }));
    EXPECT_TRUE(stranger.heard.isEmpty());
    EXPECT_FALSE(provider.hasStarted());
}

TEST_F(ProviderServerTest, AMalformedClientIsDroppedAndTheOthersAreServed) {
    listen(currentUserId());
    QLocalSocket garbage;
    garbage.connectToServer(path);
    ASSERT_TRUE(waitUntil([&] { return garbage.state() == QLocalSocket::ConnectedState; }));
    // The header is 4294967295 in big-endian order, and just four bytes follow it.
    QByteArray header(4, Qt::Uninitialized);
    qToBigEndian(quint32(0xFFFFFFFF), header.data());
    garbage.write(header + "xxxx");
    EXPECT_TRUE(waitUntil([&] { return garbage.state() == QLocalSocket::UnconnectedState; }));

    Client app(path);
    // Exactly one state: the newcomer is greeted as if the dropped client had never been there.
    ASSERT_TRUE(waitUntil([&] { return app.statuses() == QList<int>{2}; }));
    EXPECT_FALSE(app.closed);
}

TEST_F(ProviderServerTest, GivesUpWithoutStartOptions) {
    listen(currentUserId());
    Client idle(path);
    ASSERT_TRUE(waitUntil([&] { return !idle.heard.isEmpty(); }));
    // Stops one millisecond short and then adds it, which pins the deadline to its exact value.
    // The connected but silent client does not put it off.
    clock.advance(ProviderServer::startDeadline - 1ms);
    EXPECT_FALSE(finished);
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_EQ(idle.statuses(), (QList<int>{2, 1}));
    EXPECT_EQ(provider.reason(), QStringLiteral("no start options came"));
}

TEST_F(ProviderServerTest, DoesNotTakeTheSocketOfARunningProvider) {
    listen(currentUserId());
    FailoverLog otherLog{folder.filePath(QStringLiteral("other.json"))};
    // Needs no engine, since its server is refused before a start could reach it.
    PacketTunnelProvider other{clock, otherLog, nullptr, {}, {}};
    ProviderServer second(other, currentUserId(), clock);
    QString error;
    EXPECT_FALSE(second.listen(path, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("another tunnel provider")));
    // The refused attempt must leave the first server's socket in place and answering.
    Client app(path);
    EXPECT_TRUE(waitUntil([&] { return !app.heard.isEmpty(); }));
}
