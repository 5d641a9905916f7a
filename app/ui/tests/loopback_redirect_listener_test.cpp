#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <vector>

#include "app/ui/signin/loopback_redirect_listener.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/rerun_test.h"
#include "testsupport/run_sync.h"

namespace tovani::ui::testing {
namespace {

using namespace std::chrono_literals;
using tovani::testing::waitUntil;
using Listener = LoopbackRedirectListener;

const QString kState = QStringLiteral("expected-state-9f2c");

QByteArray redirectRequest(const QString& state) {
    return "GET /callback?code=c0de&state=" + state.toLatin1() +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

// Lets the event loop run a while without moving the clock: enough turns for
// a listener that retries at once to show it.
void spin() {
    for (int turn = 0; turn < 200; ++turn) {
        QCoreApplication::processEvents();
    }
}

// A listener waiting for the redirect with kState, on the virtual clock, and
// what a program on this computer can do to it.
class LoopbackListenerTest : public ::testing::Test {
public:
    LoopbackListenerTest() { start(); }

    void start() {
        redirects.clear();
        clients.clear();
        listener = std::make_unique<Listener>(clock);
        listener->setExpectedState(kState);
        QObject::connect(listener.get(), &Listener::callbackReceived,
                         [this](const QVariantMap& values) { redirects.append(values); });
    }

    QTcpSocket& connectClient() {
        auto& client = clients.emplace_back(std::make_unique<QTcpSocket>());
        client->connectToHost(QHostAddress::LocalHost, listener->port());
        EXPECT_TRUE(client->waitForConnected(5000));
        return *client;
    }

    bool allClientsClosed() const {
        return std::all_of(clients.begin(), clients.end(),
                           [](const auto& client) { return closedByPeer(*client); });
    }

    // The listener's connections that are still open.
    QList<QTcpSocket*> held() const {
        QList<QTcpSocket*> open = listener->findChildren<QTcpSocket*>();
        open.removeIf([](const QTcpSocket* socket) {
            return socket->state() == QAbstractSocket::UnconnectedState;
        });
        return open;
    }

    // The most one connection holds of a request not yet answered.
    qint64 largestRequestHeld() const {
        qint64 bytes = 0;
        for (const auto* socket : held()) {
            bytes = std::max(bytes, socket->bytesAvailable());
        }
        return bytes;
    }

    static bool closedByPeer(const QTcpSocket& client) {
        return client.state() == QAbstractSocket::UnconnectedState;
    }

    // Reads the answer on `client`: its status, 0 for none.
    static int answerStatus(QTcpSocket& client) {
        QByteArray answer;
        waitUntil([&] {
            answer += client.readAll();
            return answer.contains("\r\n\r\n") || closedByPeer(client);
        });
        answer += client.readAll();
        return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
    }

    // Sends `request` on a new connection: the answer's status, 0 for none.
    int send(const QByteArray& request) {
        auto& client = connectClient();
        client.write(request);
        return answerStatus(client);
    }

    platform::VirtualClock clock;
    std::unique_ptr<Listener> listener;
    QList<QVariantMap> redirects;
    // The other programs' connections.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
};

// Whatever another program sends, the listener holds no more than one
// request's worth per connection and a few connections, and the browser's
// redirect still gets in while the attempt runs.
TEST_F(LoopbackListenerTest, HostileClientsAreBoundedAndTheRedirectStillGetsIn) {
    using Attack = std::function<void(LoopbackListenerTest&)>;
    const struct {
        const char* what;
        Attack attack;
    } rows[] = {
        {"an endless request line",
         [](LoopbackListenerTest& test) {
             auto& client = test.connectClient();
             client.write("GET /callback?state=");
             const QByteArray chunk(64 * 1024, 'a');
             for (int sent = 0; sent < 64 && !closedByPeer(client); ++sent) {
                 client.write(chunk);
                 client.flush();
                 QCoreApplication::processEvents();
                 ASSERT_LE(test.largestRequestHeld(), Listener::kMaxRequestBytes);
             }
             EXPECT_TRUE(waitUntil([&] { return closedByPeer(client); }))
                 << "the connection stayed open";
         }},
        {"a request trickling in slower than the request time",
         [](LoopbackListenerTest& test) {
             auto& client = test.connectClient();
             const QByteArray request = redirectRequest(kState);
             for (qsizetype sent = 1; sent < request.size(); ++sent) {
                 client.write(request.mid(sent - 1, 1));
                 client.flush();
                 ASSERT_TRUE(waitUntil(
                     [&] { return test.largestRequestHeld() == sent || closedByPeer(client); }));
                 if (closedByPeer(client)) {
                     break;
                 }
                 test.clock.advance(Listener::kRequestTime / 4);
             }
             EXPECT_TRUE(waitUntil([&] { return closedByPeer(client); }));
             EXPECT_TRUE(test.redirects.isEmpty());
         }},
        {"many idle connections, left to time out",
         [](LoopbackListenerTest& test) {
             for (int opened = 0; opened < 100; ++opened) {
                 test.connectClient();
                 QCoreApplication::processEvents();
                 ASSERT_LE(test.held().size(), Listener::kMaxConnections);
             }
             EXPECT_TRUE(waitUntil([&] {
                 return std::count_if(test.clients.begin(), test.clients.end(),
                                      [](const auto& client) { return !closedByPeer(*client); }) <=
                        Listener::kMaxConnections;
             }));
             // The newest stay until their time is up.
             EXPECT_FALSE(closedByPeer(*test.clients.back()));
             test.clock.advance(Listener::kRequestTime);
             EXPECT_TRUE(waitUntil([&] { return test.allClientsClosed(); }));
             EXPECT_TRUE(test.held().isEmpty());
         }},
        {"idle connections still held when the redirect comes",
         [](LoopbackListenerTest& test) {
             for (int opened = 0; opened < Listener::kMaxConnections; ++opened) {
                 test.connectClient();
             }
             ASSERT_TRUE(
                 waitUntil([&] { return test.held().size() == Listener::kMaxConnections; }));
         }},
        {"requests the listener refuses",
         [](LoopbackListenerTest& test) {
             const struct {
                 QByteArray request;
                 int status;
             } refused[] = {
                 {"GET /favicon.ico HTTP/1.1\r\n\r\n", 404},
                 {"POST /callback?code=c0de&state=" + kState.toLatin1() + " HTTP/1.1\r\n\r\n", 405},
                 {redirectRequest(QStringLiteral("forged")), 400},
                 {"GET /callback?code=c0de HTTP/1.1\r\n\r\n", 400},
                 {QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
                 {"GET /callback?state=" + kState.toLatin1() + "\r\n\r\n", 400},
             };
             for (const auto& row : refused) {
                 EXPECT_EQ(test.send(row.request), row.status) << row.request.toStdString();
             }
             EXPECT_TRUE(test.redirects.isEmpty());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        start();
        ASSERT_TRUE(listener->isListening());

        row.attack(*this);
        EXPECT_LE(held().size(), Listener::kMaxConnections);
        EXPECT_LE(largestRequestHeld(), Listener::kMaxRequestBytes);

        EXPECT_EQ(send(redirectRequest(kState)), 200);
        ASSERT_EQ(redirects.size(), 1);
        EXPECT_EQ(redirects.first().value(QStringLiteral("code")).toString(),
                  QStringLiteral("c0de"));
        // The redirect ends listening: every other connection closes with it.
        EXPECT_FALSE(listener->isListening());
        EXPECT_TRUE(held().isEmpty());
        EXPECT_TRUE(waitUntil([&] { return allClientsClosed(); }));
    }
}

// The process out of descriptors: each attempt to take the waiting
// connection fails, so accepting pauses and tries again later on the clock
// instead of at once; once descriptors are free the redirect gets in.
TEST_F(LoopbackListenerTest, WithoutDescriptorsAcceptingPausesInsteadOfSpinning) {
    // Filling the descriptor table would starve other tests' threads.
    if (!tovani::testing::isOwnProcessCopy()) {
        tovani::testing::rerunInOwnProcess();
        return;
    }
    auto* server = listener->findChild<QTcpServer*>();
    ASSERT_NE(server, nullptr);
    int failures = 0;
    QObject::connect(server, &QTcpServer::acceptError, [&](QAbstractSocket::SocketError error) {
        EXPECT_EQ(error, QAbstractSocket::SocketResourceError);
        ++failures;
    });
    // Connected and sent before the table fills: it waits in the backlog.
    auto& client = connectClient();
    client.write(redirectRequest(kState));
    ASSERT_TRUE(client.flush());

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 2048);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        fillers.push_back(fd);
    }
    const int filled = errno;

    const bool failed = waitUntil([&] { return failures > 0; }, 5s);
    spin();
    const int firstFailures = failures;
    clock.advance(Listener::kAcceptPause);
    const bool failedAgain = waitUntil([&] { return failures > firstFailures; }, 5s);
    spin();
    const int laterFailures = failures;
    for (const int fd : fillers) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(filled, EMFILE);
    EXPECT_TRUE(failed);
    EXPECT_EQ(firstFailures, 1) << "accepting retried without waiting";
    EXPECT_TRUE(failedAgain) << "accepting did not try again after the pause";
    EXPECT_EQ(laterFailures, 2);
    EXPECT_TRUE(redirects.isEmpty());

    clock.advance(Listener::kAcceptPause);
    EXPECT_EQ(answerStatus(client), 200);
    EXPECT_EQ(redirects.size(), 1);
}

// Stopping closes every connection at once: none is left for a program to
// write into later.
TEST_F(LoopbackListenerTest, StoppingClosesEveryConnection) {
    for (int opened = 0; opened < Listener::kMaxConnections; ++opened) {
        connectClient();
    }
    clients.front()->write("GET /callback?state=");
    ASSERT_TRUE(waitUntil([&] { return held().size() == Listener::kMaxConnections; }));

    listener->stopListening();
    EXPECT_TRUE(held().isEmpty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(listener->findChildren<QTcpSocket*>().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return allClientsClosed(); }));
    EXPECT_TRUE(redirects.isEmpty());
}

} // namespace
} // namespace tovani::ui::testing
