#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "app/ui/signin/google_sign_in.h"
#include "app/ui/signin/loopback_redirect_listener.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/log_capture.h"
#include "testsupport/rerun_test.h"
#include "testsupport/run_sync.h"

namespace tovani::ui::testing {
namespace {

using namespace std::chrono_literals;
using tovani::testing::LogCapture;
using tovani::testing::runSync;
using tovani::testing::waitUntil;
using Listener = LoopbackRedirectListener;

const QString kState = QStringLiteral("expected-state-9f2c");

QByteArray redirectRequest(const QString& state) {
    return "GET /callback?code=c0de&state=" + state.toLatin1() +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

// A connection to `port` on 127.0.0.1 begun without waiting for it; -1 when
// it could not be begun.
int open(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Another program on this computer: `size` connections to `port`, each one
// the listener closes opened again at once, from a thread of its own until
// stopped or `limit` has passed. It sends nothing.
class Crowd {
public:
    Crowd(quint16 port, int size, std::chrono::seconds limit = 30s)
        : thread_([this, port, size, end = std::chrono::steady_clock::now() + limit] {
              run(port, size, end);
          }) {}
    ~Crowd() { stop(); }

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Connections opened again after the listener closed them.
    int reopened() const { return reopened_; }

private:
    void run(quint16 port, int size, std::chrono::steady_clock::time_point end) {
        std::vector<pollfd> held(size_t(size), pollfd{-1, POLLIN, 0});
        for (auto& connection : held) {
            connection.fd = open(port);
        }
        while (!stopping_ && std::chrono::steady_clock::now() < end) {
            ::poll(held.data(), held.size(), 10);
            for (auto& connection : held) {
                char byte;
                if (connection.fd >= 0 && connection.revents == 0) {
                    continue;
                }
                if (connection.fd >= 0 && ::recv(connection.fd, &byte, 1, 0) < 0 &&
                    errno == EAGAIN) {
                    continue;
                }
                if (connection.fd >= 0) {
                    ::close(connection.fd);
                    ++reopened_;
                }
                connection.fd = open(port);
                connection.revents = 0;
            }
        }
        for (const auto& connection : held) {
            if (connection.fd >= 0) {
                ::close(connection.fd);
            }
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

// Another program's burst: `size` connections to `port` opened at once,
// before the listener has a turn to take any. They send nothing.
class Burst {
public:
    Burst(quint16 port, int size) {
        for (int opened = 0; opened < size; ++opened) {
            held_.push_back({open(port), POLLOUT, 0});
        }
    }
    ~Burst() {
        for (const auto& connection : held_) {
            if (connection.fd >= 0) {
                ::close(connection.fd);
            }
        }
    }
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

    // How many are connected once `limit` has passed or all of them are.
    // One the system's queue had no room for waits for its sender to try
    // again, a second later at the soonest.
    int connectedWithin(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        int connected = 0;
        while (true) {
            ::poll(held_.data(), held_.size(), 0);
            connected = int(std::count_if(held_.begin(), held_.end(), [](const pollfd& c) {
                return (c.revents & POLLOUT) != 0 && (c.revents & (POLLERR | POLLHUP)) == 0;
            }));
            if (connected == int(held_.size()) || std::chrono::steady_clock::now() >= end) {
                return connected;
            }
            ::poll(nullptr, 0, 10);
        }
    }

private:
    std::vector<pollfd> held_;
};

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
        crowd.reset();
        burst.reset();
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
        // Not waitForConnected: the listener takes connections on the event loop.
        EXPECT_TRUE(
            waitUntil([&] { return client->state() == QAbstractSocket::ConnectedState; }, 20s));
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

    // Sends `request` on a new connection as a browser does, the moment the
    // connection is made, not once the test has seen it made (a listener that
    // took the connection and closed it as idle meanwhile would have it seen
    // never): the answer's status, 0 for none.
    int send(const QByteArray& request) {
        auto& client = *clients.emplace_back(std::make_unique<QTcpSocket>());
        client.connectToHost(QHostAddress::LocalHost, listener->port());
        client.write(request);
        return answerStatus(client);
    }

    platform::VirtualClock clock;
    std::unique_ptr<Listener> listener;
    QList<QVariantMap> redirects;
    // The other programs' connections.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    std::unique_ptr<Crowd> crowd;
    std::unique_ptr<Burst> burst;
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
        {"a crowd reconnecting as fast as it can",
         [](LoopbackListenerTest& test) {
             test.crowd = std::make_unique<Crowd>(test.listener->port(), 200);
             ASSERT_TRUE(waitUntil([&] { return test.crowd->reopened() >= 2000; }, 20s))
                 << "the crowd did not get going";
         }},
        {"a burst of connections before the listener's turn",
         [](LoopbackListenerTest& test) {
             test.burst = std::make_unique<Burst>(test.listener->port(), 300);
             EXPECT_EQ(test.burst->connectedWithin(2s), 300) << "the system dropped some";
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

// The process out of descriptors with no connection held that could make
// room: taking the waiting connection fails, so accepting pauses and tries
// again on the clock instead of at once, and says so once until a connection
// is taken again; once descriptors are free the connection gets in.
TEST_F(LoopbackListenerTest, WithoutDescriptorsAcceptingPausesInsteadOfSpinning) {
    // Filling the descriptor table would starve other tests' threads.
    if (!tovani::testing::isOwnProcessCopy()) {
        tovani::testing::rerunInOwnProcess();
        return;
    }
    LogCapture::clear();
    const auto previousHandler = qInstallMessageHandler(LogCapture::handler);
    const auto failures = [] {
        return LogCapture::lines()
            .filter(QStringLiteral("cannot take a connection (Too many open files)"))
            .size();
    };
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 2048);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;

    // Two shortages, each ended by the connection it kept out.
    const struct {
        const char* what;
        QByteArray request;
        int status;
    } episodes[] = {
        {"a page", "GET /favicon.ico HTTP/1.1\r\n\r\n", 404},
        {"the redirect", redirectRequest(kState), 200},
    };
    qsizetype episode = 0;
    for (const auto& row : episodes) {
        SCOPED_TRACE(row.what);
        ++episode;
        // The last episode's connection, both ends, gives its descriptors back
        // first: freed later, one would let the next in without a shortage.
        ASSERT_TRUE(waitUntil([&] { return held().isEmpty() && allClientsClosed(); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Connected and sent before the table fills, with the loop not
        // running meanwhile: it waits in the backlog.
        auto& client = *clients.emplace_back(std::make_unique<QTcpSocket>());
        client.connectToHost(QHostAddress::LocalHost, listener->port());
        ASSERT_TRUE(client.waitForConnected(5000));
        client.write(row.request);
        ASSERT_TRUE(client.flush());
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            fillers.push_back(fd);
        }
        const int filled = errno;
        EXPECT_EQ(filled, EMFILE);

        EXPECT_TRUE(waitUntil([&] { return failures() == episode; }, 5s))
            << "the shortage was not reported";
        spin();
        const auto firstFailures = failures();
        // It tries again once the pause is over, fails, and pauses again.
        clock.advance(Listener::kAcceptPause);
        spin();
        const auto laterFailures = failures();
        for (const int fd : fillers) {
            ::close(fd);
        }
        fillers.clear();
        spin();
        const bool takenDuringPause = client.bytesAvailable() > 0 || closedByPeer(client);

        EXPECT_EQ(laterFailures, firstFailures) << "the same shortage was reported again";
        EXPECT_FALSE(takenDuringPause) << "accepting retried without waiting";
        clock.advance(Listener::kAcceptPause);
        EXPECT_EQ(answerStatus(client), row.status);
    }
    qInstallMessageHandler(previousHandler);
    ::setrlimit(RLIMIT_NOFILE, &saved);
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

// Set in the copy of the test that plays the app: what it listens with.
constexpr auto kAppCopyMarker = "TOVANI_TEST_SIGN_IN_APP";

// The browser the copy opens the page in: its address goes to the test.
void showPage(const QUrl& page) {
    std::printf("browser %s\n", page.toEncoded().constData());
    std::fflush(stdout);
}

// What the copy does. "app": a Google sign-in as the app starts it
// (GoogleSignIn::shared(), from the environment, on the real clock), whose
// browser is the test. "retrying": a bare server that accepts again at once after an
// error, with an address of the same shape.
void playTheApp(const QByteArray& mode) {
    if (mode == "retrying") {
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::acceptError, [&] { server.resumeAccepting(); });
        showPage(
            QUrl(QStringLiteral("http://page/?state=none&redirect_uri=http://127.0.0.1:%1/callback")
                     .arg(server.serverPort())));
        waitUntil([] { return false; }, 60s);
        return;
    }
    const auto outcome = runSync(GoogleSignIn::shared().signIn([](QUrl page) -> QCoro::Task<bool> {
        showPage(page);
        co_return true;
    }),
                                 60s);
    ASSERT_TRUE(outcome.has_value());
    // The redirect came in; the token request then finds nobody at its address.
    EXPECT_EQ(outcome->kind, GoogleSignInOutcome::Kind::failed);
    // The test reads the time the copy spent on the processor before it ends.
    while (std::getchar() != EOF) {
    }
}

// The process's time on the processor so far.
std::chrono::milliseconds processorTime(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray line = stat.readAll();
    // utime and stime, in clock ticks: the 12th and 13th fields after the command's name.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return std::chrono::milliseconds(
        (fields.value(11).toLongLong() + fields.value(12).toLongLong()) * 1000 /
        ::sysconf(_SC_CLK_TCK));
}

// What the listener on `port` answers a GET of `target`, up to the end of its head.
QByteArray askFor(quint16 port, const QByteArray& target) {
    QTcpSocket browser;
    browser.connectToHost(QHostAddress::LocalHost, port);
    if (!waitUntil([&] { return browser.state() == QAbstractSocket::ConnectedState; })) {
        return {};
    }
    browser.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    waitUntil([&] {
        answer += browser.readAll();
        return answer.contains("\r\n\r\n");
    });
    return answer;
}

// The descriptor limit that leaves the process `free` descriptors: the
// number of the next unused one. The highest it can be, as the process's
// poll() refuses to watch more descriptors than the limit.
int limitLeaving(qint64 pid, int free) {
    std::set<int> open;
    for (const QString& name :
         QDir(QStringLiteral("/proc/%1/fd").arg(pid))
             .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        open.insert(name.toInt());
    }
    int limit = 0;
    for (int unused = 0; open.count(limit) != 0 || unused++ < free; ++limit) {
    }
    return limit;
}

bool setDescriptorLimit(qint64 pid, rlim_t soft) {
    return QProcess::execute(QStringLiteral("prlimit"),
                             {QStringLiteral("--pid"), QString::number(pid),
                              QStringLiteral("--nofile=%1:").arg(soft)}) == 0;
}

// The app brought to its descriptor limit from outside, as a user can with
// prlimit, while other programs flood its sign-in listener. With no
// descriptor free it waits instead of retrying as fast as the loop turns, and
// the redirect gets in once descriptors are free; with a few free it closes
// the flood's idle connections to reach the browser's at once. Either way it
// says so once. The last row shows that the measure of the processor time
// sees a server that does retry at once.
TEST(LoopbackListenerInTheApp, AtTheDescriptorLimitTheRedirectGetsInWithoutSpinning) {
    if (qEnvironmentVariableIsSet(kAppCopyMarker)) {
        playTheApp(qgetenv(kAppCopyMarker));
        return;
    }
    enum class Flood {
        // 200 connections, each the listener closes opened again at once.
        crowd,
        // kIdleFlood connections opened at once that send nothing.
        idle,
    };
    constexpr int kIdleFlood = 2000;
    const struct {
        const char* what;
        const char* mode;
        // Descriptors left to the copy.
        int free;
        Flood flood;
    } rows[] = {
        {"no descriptor free, a reconnecting crowd", "app", 0, Flood::crowd},
        {"three descriptors free, an idle flood", "app", 3, Flood::idle},
        {"a server that accepts again at once", "retrying", 0, Flood::crowd},
    };
    // The copy runs on the real clock: the window is real time.
    constexpr std::chrono::milliseconds kWindow = 2s;
    // The browser's connection waits behind the idle flood in the system's
    // queue; taking and closing the flood's costs the copy a few tens of ms.
    constexpr std::chrono::milliseconds kAnswerWithin = 5s;
    constexpr std::chrono::milliseconds kIdleFloodProcessorTime = 1s;
    // A limit for hangs only: on an idle machine a server retrying at once passes the bound
    // within a fifth of the window.
    constexpr std::chrono::milliseconds kRetryingWithin = 25s;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The test opens the flood itself.
    if (saved.rlim_cur < rlim_t(kIdleFlood) * 2) {
        rlimit raised = saved;
        raised.rlim_cur = std::min<rlim_t>(saved.rlim_max, rlim_t(kIdleFlood) * 2);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QProcess app;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kAppCopyMarker), QString::fromLatin1(row.mode));
        environment.insert(QStringLiteral("TOVANI_GOOGLE_CLIENT_ID"),
                           QStringLiteral("test-client"));
        environment.insert(QStringLiteral("TOVANI_GOOGLE_TOKEN_URL"),
                           QStringLiteral("http://127.0.0.1:1/token"));
        app.setProcessEnvironment(environment);
        // Its warnings are counted.
        app.setProcessChannelMode(QProcess::MergedChannels);
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        app.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--gtest_filter=%1.%2")
                       .arg(QString::fromUtf8(test->test_suite_name()),
                            QString::fromUtf8(test->name()))});
        QByteArray output;
        QUrl page;
        ASSERT_TRUE(waitUntil(
            [&] {
                while (app.canReadLine()) {
                    const QByteArray line = app.readLine();
                    output += line;
                    if (line.startsWith("browser ")) {
                        page = QUrl::fromEncoded(line.mid(8).trimmed());
                    }
                }
                return page.isValid() || app.state() == QProcess::NotRunning;
            },
            30s));
        ASSERT_TRUE(page.isValid()) << output.toStdString();
        const QUrlQuery query(page);
        const QUrl redirectUri(
            query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded));
        const auto port = quint16(redirectUri.port());
        const QByteArray redirect =
            "/callback?code=c0de&state=" +
            query.queryItemValue(QStringLiteral("state"), QUrl::FullyEncoded).toLatin1();
        const qint64 pid = app.processId();
        const bool retrying = qstrcmp(row.mode, "retrying") == 0;

        if (!retrying) {
            // The browser asks for an icon first: that connection is taken and answered while
            // descriptors are free, so the listener has found its queue empty before they run
            // out, as a listener that has served anything has.
            EXPECT_TRUE(askFor(port, "/favicon.ico").startsWith("HTTP/1.1 404 "));
        }
        // A descriptor the copy still had open for a moment (its last answer's, say) would leave
        // it room once closed: the limit follows until what is open holds still.
        int limit = limitLeaving(pid, row.free);
        ASSERT_TRUE(setDescriptorLimit(pid, rlim_t(limit)));
        for (int settled = 0; settled < 3;) {
            std::this_thread::sleep_for(50ms);
            const int now = limitLeaving(pid, row.free);
            settled = now == limit ? settled + 1 : 0;
            if (now != limit) {
                limit = now;
                ASSERT_TRUE(setDescriptorLimit(pid, rlim_t(limit)));
            }
        }
        QByteArray answer;
        if (row.flood == Flood::crowd) {
            Crowd crowd(port, 200);
            const auto before = processorTime(pid);
            if (retrying) {
                // The bound the check below holds the listener to: the measure sees a server
                // retrying at once pass it, in whatever share of the processor a loaded machine
                // leaves that server.
                EXPECT_TRUE(waitUntil([&] { return processorTime(pid) - before > kWindow / 10; },
                                      kRetryingWithin))
                    << "the measure missed a server retrying at once";
                crowd.stop();
                app.kill();
                app.waitForFinished();
                continue;
            }
            std::this_thread::sleep_for(kWindow);
            const auto used = processorTime(pid) - before;
            crowd.stop();
            EXPECT_LT(used, kWindow / 10) << "accepting retried while no descriptor was free";
            ASSERT_TRUE(setDescriptorLimit(pid, saved.rlim_cur));
            answer = askFor(port, redirect);
        } else {
            Burst flood(port, kIdleFlood);
            const auto before = processorTime(pid);
            const auto start = std::chrono::steady_clock::now();
            answer = askFor(port, redirect);
            const auto waited = std::chrono::steady_clock::now() - start;
            const auto used = processorTime(pid) - before;
            EXPECT_LT(waited, kAnswerWithin) << "the browser's connection was not reached";
            EXPECT_LT(used, kIdleFloodProcessorTime);
        }
        ASSERT_TRUE(answer.startsWith("HTTP/1.1 200 ")) << answer.toStdString();
        app.closeWriteChannel();
        ASSERT_TRUE(waitUntil([&] { return app.state() == QProcess::NotRunning; }, 30s));
        output += app.readAll();
        EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        EXPECT_EQ(output.count("the sign-in listener cannot take a connection"), 1)
            << output.toStdString();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace
} // namespace tovani::ui::testing
