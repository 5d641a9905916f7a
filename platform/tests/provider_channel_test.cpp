/*
 * Exercises ProviderChannel over real local sockets within one process. A frame is a four-byte
 * big-endian length followed by a JSON object; the channel reports whole frames through
 * frameReceived and the end of the connection through closed. One test sends frames between two
 * channels, the other writes broken ones through a raw socket. Signals arrive asynchronously, so
 * results are awaited before they are compared.
 */
#include <gtest/gtest.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtEndian>

#include <unistd.h>

#include "platform/netext/wire/provider_channel.h"
#include "testsupport/run_sync.h"

using tovani::platform::ProviderChannel;
using tovani::testing::waitUntil;

namespace {

// The two ends of a real local socket: a raw client and a channel on the server side.
struct SocketPair {
    // The wait for a pending connection has to come first, as nextPendingConnection() returns null
    // without one. The handlers are connected before a test writes anything, so no frame is
    // missed. ASSERT macros cannot be used in a constructor, hence EXPECT.
    explicit SocketPair(const QString& path) {
        EXPECT_TRUE(server.listen(path));
        client.connectToServer(path);
        EXPECT_TRUE(waitUntil([&] { return server.hasPendingConnections(); }));
        EXPECT_TRUE(waitUntil([&] { return client.state() == QLocalSocket::ConnectedState; }));
        channel = std::make_unique<ProviderChannel>(server.nextPendingConnection());
        QObject::connect(channel.get(), &ProviderChannel::frameReceived,
                         [this](const QJsonObject& frame) { received.append(frame); });
        QObject::connect(channel.get(), &ProviderChannel::closed, [this] { ++closedCount; });
    }

    // The length is passed apart from the body, so that a test can announce more than it sends.
    void writeFrame(const QByteArray& body, quint32 length) {
        QByteArray header(4, Qt::Uninitialized);
        qToBigEndian(length, header.data());
        client.write(header + body);
        client.flush();
    }

    // Qt makes the server the parent of the sockets it hands out, so it is declared before the
    // channel and outlives it.
    QLocalServer server;
    QLocalSocket client;
    std::unique_ptr<ProviderChannel> channel;
    QList<QJsonObject> received;
    int closedCount = 0;
};

} // namespace

TEST(ProviderChannel, FramesArriveWholeAndInOrderWithThePeerKnown) {
    QTemporaryDir folder;
    SocketPair pair(folder.filePath(QStringLiteral("s.sock")));
    // Both ends belong to this process, so the peer must have its own user and process id.
    ASSERT_TRUE(pair.channel->peer());
    EXPECT_EQ(pair.channel->peer()->uid, ::geteuid());
    EXPECT_EQ(pair.channel->peer()->pid, qint64(::getpid()));

    auto* clientSocket = new QLocalSocket;
    clientSocket->connectToServer(pair.server.fullServerName());
    ASSERT_TRUE(waitUntil([&] { return pair.server.hasPendingConnections(); }));
    ProviderChannel client(clientSocket);
    ProviderChannel serverSide(pair.server.nextPendingConnection());
    QList<QJsonObject> received;
    QObject::connect(&serverSide, &ProviderChannel::frameReceived,
                     [&](const QJsonObject& frame) { received.append(frame); });
    // A frame of this size can arrive in several pieces, which must be joined before it is
    // reported.
    const QJsonObject big{{QStringLiteral("data"), QString(300'000, QLatin1Char('x'))}};
    // The server can see the connection before the client's own socket reports it as open.
    ASSERT_TRUE(waitUntil([&] { return client.isOpen(); }));
    EXPECT_TRUE(client.send({{QStringLiteral("n"), 1}}));
    EXPECT_TRUE(client.send(big));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received.at(0), (QJsonObject{{QStringLiteral("n"), 1}}));
    EXPECT_EQ(received.at(1), big);

    int closed = 0;
    QObject::connect(&serverSide, &ProviderChannel::closed, [&] { ++closed; });
    client.close();
    ASSERT_TRUE(waitUntil([&] { return closed == 1; }));
    EXPECT_FALSE(serverSide.send({}));
}

TEST(ProviderChannel, MalformedFramesEndTheConnection) {
    struct Case {
        const char* what;
        QByteArray body;
        quint32 length;
    };
    // The first two lengths match their five-byte bodies, so only the content is wrong; "[1,2]" is
    // valid JSON but not an object. The third announces one byte too many and sends no body, so
    // the length alone must end the connection.
    const std::vector<Case> cases{
        {"not JSON", "{oops", 5},
        {"not an object", "[1,2]", 5},
        {"above the size limit", "", quint32(ProviderChannel::maxFrameSize + 1)},
    };
    QTemporaryDir folder;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        SocketPair pair(folder.filePath(QString::fromUtf8(entry.what).replace(' ', '-')));
        pair.writeFrame(entry.body, entry.length);
        ASSERT_TRUE(waitUntil([&] { return pair.closedCount == 1; }));
        EXPECT_TRUE(pair.received.isEmpty());
        EXPECT_FALSE(pair.channel->isOpen());
        EXPECT_TRUE(
            waitUntil([&] { return pair.client.state() == QLocalSocket::UnconnectedState; }));
    }
}
