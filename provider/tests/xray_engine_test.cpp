/*
 * Runs XrayEngine against small shell scripts that play the engine, and judges it by what those
 * scripts leave behind and how they answer. A test writes a script into its temporary folder,
 * starts an XrayEngine on it, then compares the configuration the script captured, its process id
 * or the health login it received with what was expected. Those files are worth reading once a
 * start has succeeded, because the script writes its configuration and process id before it opens
 * the health inbound that start waits for. Starts that must run into a time limit use a virtual
 * clock; the others run in real time. The metrics parser is tested on its own, without a process.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QDir>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <limits>
#include <vector>

#include "platform/netext/linux/trusted_file.h"
#include "platform/os/unique_fd.h"
#include "platform/runtime/real_clock.h"
#include "platform/testing/virtual_clock.h"
#include "provider/xray_engine.h"
#include "testsupport/builder_config.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::platform::RealClock;
using tovani::platform::TrustedFile;
using tovani::platform::UniqueFd;
using tovani::platform::VirtualClock;
using tovani::provider::EngineCounters;
using tovani::provider::EngineOutputLog;
using tovani::provider::XrayEngine;
using tovani::testing::runSync;
using tovani::testing::waitUntil;

namespace {

// An Xray-compatible stand-in: insists on reading its configuration from
// standard input, keeps what it read and its process id, then answers on its
// health inbound until killed: a SOCKS5 greeting with "password login", then
// a login of 32-character name and password with "accepted", keeping what the
// client sent.
const char* const kEngineScript = R"(#!/bin/sh
[ "$1 $2 $3 $#" = "run -config stdin: 3" ] || exit 64
cat > "$ENGINE_CAPTURE"
echo $$ > "$ENGINE_CAPTURE.pid"
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' "$ENGINE_CAPTURE" | grep -o '[0-9][0-9]*')
exec socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:'head -c 3 >> $ENGINE_CAPTURE.health; printf \\\\005\\\\002; head -c 67 >> $ENGINE_CAPTURE.health; printf \\\\001\\\\000'
)";
// Health inbounds that do not accept the engine's login: one open to anyone
// (SOCKS5 "no login needed"), one refusing the login.
const char* const kOpenInboundScript = R"(#!/bin/sh
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
exec socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:'printf \\\\005\\\\000; cat >/dev/null'
)";
// The choice of password login (5, 2) and the refusal (1, 1, where a status other than 0 means
// failure) go out together, without waiting for the client; the closing cat then drains what the
// client sends. The backslashes are written four deep because socat halves them and the shell it
// starts halves them again, leaving printf the one it needs.
const char* const kRefusingInboundScript = R"(#!/bin/sh
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
exec socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:'printf \\\\005\\\\002\\\\001\\\\001; cat >/dev/null'
)";
// Whatever replaced the checked engine: it leaves a trace and answers as the engine would.
const char* const kImpostorScript = R"(#!/bin/sh
touch "$ENGINE_CAPTURE.impostor"
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
exec socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:'printf \\\\005\\\\002\\\\001\\\\000; cat >/dev/null'
)";

// Reads its whole input before failing, so the configuration is delivered first and the failure
// seen is the exit, with the text on standard error as its cause.
const char* const kFailingScript =
    "#!/bin/sh\ncat > /dev/null\necho 'failed to read config: bad key' >&2\nexit 3\n";
// Runs, but never opens its health inbound.
const char* const kSilentScript = "#!/bin/sh\ncat > /dev/null\nexec sleep 60\n";
// Quotes its whole configuration and more, as a verbose engine may, then runs.
const char* const kChattyScript = R"(#!/bin/sh
config=$(cat)
printf '%s' "$config" > "$ENGINE_CAPTURE"
echo "loaded: $config" >&2
printf '%s\n' "$config" | grep -o '"outbounds":.*' >&2
echo "user 0f1e2d3c-4b5a-4697-8877-665544332211 connected" >&2
i=0
while [ $i -lt 400 ]; do echo "line $i"; i=$((i+1)); done
port=$(printf '%s' "$config" | grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
exec socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:'printf \\\\005\\\\002\\\\001\\\\000; cat >/dev/null'
)";

// Tests rely on its layout: outbound 0 is the proxy and outbound 1 is "direct", written with
// exactly the spacing that the refused-configuration test searches for when it replaces text.
const QString kConfig = tovani::testing::builderConfig();

// One test's scripts share a single capture path, so a test that starts an engine more than once
// removes the capture before the next start, or it could read the earlier run's configuration as
// the new one.
class XrayEngineTest : public ::testing::Test {
protected:
    void SetUp() override { capture = folder.filePath(QStringLiteral("capture.json")); }

    // The capture file is named in the script itself: an engine given privilege
    // gets none of the environment.
    QString script(const char* text) {
        // The counter gives every script of a test its own file, engine-1, engine-2 and so on, so
        // a later script does not overwrite one that an engine was already given.
        return script(text, folder.filePath(QStringLiteral("engine-%1").arg(++scripts)));
    }

    QString script(const char* text, const QString& path) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // Plain text replacement, so a suffix in the script survives: "$ENGINE_CAPTURE.pid"
        // becomes the capture path with ".pid" added, which is where enginePid() looks.
        file.write(QByteArray(text).replace("$ENGINE_CAPTURE", capture.toUtf8()));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        return path;
    }

    // The engine `text` never counts as running: its start ends on the health inbound.
    void expectNoHealthyStart(const char* text);

    // Valid after a successful start with a script that captures its input. A missing file fails
    // the test here, and text that is not JSON gives an empty object, which the callers'
    // comparisons then meet.
    QJsonObject captured() const {
        QFile file(capture);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // The script notes its shell's id and then replaces itself with socat through exec, which
    // keeps the id. The number is therefore that of the process listening on the health inbound,
    // and killing it is the death of the engine. Of the scripts here, kEngineScript alone writes
    // this file.
    qint64 enginePid() const {
        QFile file(capture + QStringLiteral(".pid"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll().trimmed().toLongLong();
    }

    QTemporaryDir folder;
    QString capture;
    int scripts = 0;
};

// Lets a start run while the test does other work, such as moving a virtual clock. The outer
// optional stays empty until the start has finished; the inner one is then empty on success or
// holds the reason for failure. The engine and the result are held by pointer and must outlive the
// coroutine, while the configuration is taken by value so that it lives in the coroutine itself.
QCoro::Task<> startInto(XrayEngine* engine, QString config,
                        std::optional<std::optional<QString>>* result) {
    *result = co_await engine->start(std::move(config));
}

// The start is launched without waiting, because its time limit passes only when this function
// advances the clock. Every poll adds 100 ms of virtual time, so the limit is reached without the
// test sitting through it.
void XrayEngineTest::expectNoHealthyStart(const char* text) {
    VirtualClock clock;
    XrayEngine engine(script(text), clock);
    std::optional<std::optional<QString>> result;
    startInto(&engine, kConfig, &result);
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(100ms);
        return result.has_value();
    }));
    ASSERT_TRUE(*result);
    // Checking the wording keeps an unrelated failure, such as a script that could not be run,
    // from passing as a health failure.
    EXPECT_TRUE((*result)->contains(QStringLiteral("health inbound"))) << (*result)->toStdString();
    EXPECT_FALSE(engine.isRunning());
}

// Global because Qt's message handler is a plain function and cannot carry a test's state. The
// test that uses it clears it first.
QStringList logged;

// Keeps messages of every severity, so a secret logged at any level is found.
void keepMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    logged.append(message);
}

// The proxy outbound's server and user: what the engine must get as it was given.
QJsonValue serverOf(const QJsonObject& config) {
    // Compares the settings alone and not the whole outbound, because the engine adds to other
    // parts of it, such as the socket mark under streamSettings.
    return config.value(QStringLiteral("outbounds"))
        .toArray()
        .at(0)
        .toObject()
        .value(QStringLiteral("settings"));
}

// Gives the first inbound with this tag, or 0 when there is none or it has no numeric port.
int portOf(const QJsonObject& config, const QString& tag) {
    for (const auto& inbound : config.value(QStringLiteral("inbounds")).toArray()) {
        if (inbound.toObject().value(QStringLiteral("tag")).toString() == tag) {
            return inbound.toObject().value(QStringLiteral("port")).toInt();
        }
    }
    return 0;
}

} // namespace

TEST_F(XrayEngineTest, FeedsTheConfigurationThroughStdinWithItsOwnPorts) {
    XrayEngine engine(script(kEngineScript), RealClock::shared());
    const auto failure = runSync(engine.start(kConfig));
    // Two layers are checked in turn: the outer optional says that there is a result at all, the
    // inner one is what start returned, empty on success and otherwise the reason.
    ASSERT_TRUE(failure);
    ASSERT_FALSE(*failure) << failure->value().toStdString();
    EXPECT_TRUE(engine.isRunning());

    const auto config = captured();
    EXPECT_EQ(serverOf(config), serverOf(QJsonDocument::fromJson(kConfig.toUtf8()).object()));
    const auto metricsPort = portOf(config, QStringLiteral("metrics_in"));
    EXPECT_NE(metricsPort, 8087);
    EXPECT_NE(portOf(config, QStringLiteral("health_in")), 10808);

    // The engine's metrics endpoint, answered here.
    QTcpServer metrics;
    // The port is free for the test to take, because the script opens the health inbound and
    // nothing on the metrics port.
    ASSERT_TRUE(metrics.listen(QHostAddress::LocalHost, quint16(metricsPort)));
    QObject::connect(&metrics, &QTcpServer::newConnection, [&] {
        auto* client = metrics.nextPendingConnection();
        QObject::connect(client, &QTcpSocket::readyRead, client, [client] {
            const QByteArray body = R"({"stats":{"outbound":{)"
                                    R"("proxy":{"uplink":100,"downlink":2000},)"
                                    R"("direct":{"uplink":5,"downlink":7},)"
                                    R"("block":{"uplink":30,"downlink":12}}}})";
            client->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            // disconnectFromHost closes after the pending bytes are written, so the answer arrives
            // whole.
            client->disconnectFromHost();
        });
    });
    const auto counters = runSync(engine.counters());
    ASSERT_TRUE(counters);
    // Proxy and direct traffic are added together, 100 + 5 up and 2000 + 7 down. Blocked traffic
    // is counted apart with both directions in one sum, 30 + 12 = 42, and is in neither of the
    // others.
    EXPECT_EQ(counters->up, 105);
    EXPECT_EQ(counters->down, 2007);
    EXPECT_EQ(counters->blocked, 42);

    QString died;
    QObject::connect(&engine, &XrayEngine::died, [&](const QString& reason) { died = reason; });
    ::kill(pid_t(enginePid()), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !died.isEmpty(); }));
    EXPECT_FALSE(engine.isRunning());
    const auto after = runSync(engine.counters());
    // The metrics server above is still listening and would answer with the same figures, so the
    // zeros come from the engine being gone and not from a failed request.
    EXPECT_EQ(after->up + after->down + after->blocked, 0);
}

TEST_F(XrayEngineTest, StopEndsTheEngineWithoutReportingADeath) {
    XrayEngine engine(script(kEngineScript), RealClock::shared());
    ASSERT_FALSE(runSync(engine.start(kConfig)).value());
    // Read before the stop, since the process has to be looked up by this number afterwards.
    const auto pid = enginePid();
    bool died = false;
    QObject::connect(&engine, &XrayEngine::died, [&] { died = true; });
    ASSERT_TRUE(runSync(engine.stop()));
    EXPECT_FALSE(engine.isRunning());
    // Signal 0 is not delivered; the call merely reports whether the process exists. A child that
    // has exited but has not been waited for still exists, so this also requires that stop has
    // collected it.
    EXPECT_NE(::kill(pid_t(pid), 0), 0);
    EXPECT_FALSE(died);
}

// The engine gets its configuration on standard input and nothing else the
// provider holds: a descriptor the provider left inheritable ends with the
// provider's copy while the engine runs.
TEST_F(XrayEngineTest, TheEngineHoldsNoneOfTheProvidersDescriptors) {
    // Plain pipe() leaves both ends inheritable, which is the condition under test; close-on-exec
    // ends would pass whatever the engine's start did.
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    const UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    XrayEngine engine(script(kEngineScript), RealClock::shared());
    ASSERT_FALSE(runSync(engine.start(kConfig)).value());
    writeEnd.reset();
    // Without this the end of file below would prove nothing, since an exited engine has closed
    // its descriptors anyway.
    EXPECT_EQ(::kill(pid_t(enginePid()), 0), 0) << "the engine runs";
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    char byte = 0;
    // A read gives 0 once no process holds the write end. If the engine had inherited it, the
    // non-blocking read would return -1 at once, where a blocking one would hang the test.
    EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0) << "another process holds the pipe";
    ASSERT_TRUE(runSync(engine.stop()));
}

TEST_F(XrayEngineTest, AnEngineThatCannotRunSaysWhy) {
    struct Case {
        const char* what;
        QString program;
        const char* reason;
    };
    // The first reason starts inside the message's bracket, so it ties the exit code and the
    // engine's own error text to one message. The second program is a path in the test's folder
    // where no file was made.
    const std::vector<Case> cases{
        {"exits at once", script(kFailingScript), "exit code 3): failed to read config: bad key"},
        {"missing program", folder.filePath(QStringLiteral("none")), "could not be run"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        XrayEngine engine(entry.program, RealClock::shared());
        const auto failure = runSync(engine.start(kConfig));
        ASSERT_TRUE(failure && *failure);
        EXPECT_TRUE((*failure)->contains(QString::fromUtf8(entry.reason)))
            << (*failure)->toStdString();
        EXPECT_FALSE(engine.isRunning());
    }
}

TEST(XrayMetricsTest, BrokenCountsNeitherGoNegativeNorWrap) {
    constexpr qint64 kLargest = std::numeric_limits<qint64>::max();
    struct Case {
        const char* what;
        QByteArray body;
        EngineCounters expected;
    };
    // In the first case the proxy's negative counts become 0, leaving 0 + 5 up, 0 + 7 down and 0 +
    // 3 blocked; -1e300 is also far outside what qint64 can hold. In the second, 9.2e18 fits below
    // the limit of about 9.22e18, but two of them make 1.84e19, so the sum itself has to stop at
    // the limit. A body that is not JSON counts as zero throughout.
    const std::vector<Case> cases{
        {"negative counts count nothing",
         R"({"stats":{"outbound":{"proxy":{"uplink":-100,"downlink":-1e300},)"
         R"("direct":{"uplink":5,"downlink":7},"block":{"uplink":-5,"downlink":3}}}})",
         {5, 7, 3}},
        {"sums stop at the largest count",
         R"({"stats":{"outbound":{"proxy":{"uplink":9.2e18,"downlink":9.2e18},)"
         R"("direct":{"uplink":9.2e18,"downlink":9.2e18},)"
         R"("block":{"uplink":9.2e18,"downlink":9.2e18}}}})",
         {kLargest, kLargest, kLargest}},
        {"not an answer", "404 page not found", {0, 0, 0}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        const auto counters = tovani::provider::countersFromMetrics(entry.body);
        EXPECT_EQ(counters.up, entry.expected.up);
        EXPECT_EQ(counters.down, entry.expected.down);
        EXPECT_EQ(counters.blocked, entry.expected.blocked);
    }
}

TEST_F(XrayEngineTest, RunningMeansTheHealthInboundAnswers) {
    expectNoHealthyStart(kSilentScript);

    XrayEngine answering(script(kEngineScript), RealClock::shared());
    ASSERT_FALSE(runSync(answering.start(kConfig)).value());
    EXPECT_TRUE(runSync(answering.checkHealth()).value());
    ::kill(pid_t(enginePid()), SIGKILL);
    // A check that gives no result is read as still healthy, so the wait ends on a definite "not
    // healthy" and not on a check that failed to finish.
    EXPECT_TRUE(waitUntil([&] { return !runSync(answering.checkHealth()).value_or(true); }));
}

TEST_F(XrayEngineTest, ItsOutputIsLoggedBoundedAndWithoutSecrets) {
    logged.clear();
    const auto previous = qInstallMessageHandler(keepMessage);
    XrayEngine engine(script(kChattyScript), RealClock::shared());
    const auto failure = runSync(engine.start(kConfig));
    // Waits for one line more than the limit, the extra one being the notice that output was cut.
    // The outcome is not tested here, because the counts below decide.
    waitUntil([] { return logged.size() > EngineOutputLog::maxLines; }, 2s);
    // Put back before the first ASSERT, which returns from the test at once and would otherwise
    // leave later tests logging into this list.
    qInstallMessageHandler(previous);
    ASSERT_TRUE(failure);
    ASSERT_FALSE(*failure) << (*failure)->toStdString();

    const auto engineLines = logged.filter(QStringLiteral("tunnel engine:"));
    EXPECT_EQ(engineLines.size(), EngineOutputLog::maxLines + 1) << "bounded, and says so";
    // The script quotes the configuration in full and then its outbounds again, so at least two
    // lines must show a redaction. This keeps the secrets check below from passing merely because
    // those lines were dropped.
    EXPECT_TRUE(engineLines.filter(QStringLiteral("[redacted]")).size() >= 2);
    QStringList login;
    for (const auto& inbound : captured().value(QStringLiteral("inbounds")).toArray()) {
        for (const auto& account : inbound.toObject()
                                       .value(QStringLiteral("settings"))
                                       .toObject()
                                       .value(QStringLiteral("accounts"))
                                       .toArray()) {
            // The health login is made up during start and is not in kConfig, so it is taken from
            // what the script received.
            login << account.toObject().value(QStringLiteral("user")).toString()
                  << account.toObject().value(QStringLiteral("pass")).toString();
        }
    }
    ASSERT_EQ(login.size(), 2);
    for (const auto& secret :
         QStringList{QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"),
                     QStringLiteral("Zm9vYmFyYmF6cXV4"), QStringLiteral("edge-1.example.net"),
                     QStringLiteral("www.example.com"), QStringLiteral("/welcome"),
                     QStringLiteral("0f1e2d3c-4b5a-4697-8877-665544332211")} +
             login) {
        // Searches everything logged, not just the lines marked as the engine's, so a secret in
        // one of the provider's own messages fails too.
        EXPECT_TRUE(logged.filter(secret).isEmpty()) << secret.toStdString();
    }
    for (const auto& line : engineLines) {
        // The extra 20 characters leave room for the prefix put before the engine's text; "tunnel
        // engine:" alone takes 14.
        EXPECT_LE(line.size(), EngineOutputLog::maxLineLength + 20);
    }
}

TEST_F(XrayEngineTest, TheEnginesOwnConnectionsCarryTheMark) {
    XrayEngine engine(script(kEngineScript), RealClock::shared(), 0x746e);
    const auto failure = runSync(engine.start(kConfig));
    ASSERT_TRUE(failure);
    ASSERT_FALSE(*failure) << (*failure)->toStdString();
    // Goes through the outbounds one by one, including "direct", which has no streamSettings in
    // kConfig. A missing mark reads as 0 and fails.
    for (const auto& outbound : captured().value(QStringLiteral("outbounds")).toArray()) {
        EXPECT_EQ(outbound.toObject()
                      .value(QStringLiteral("streamSettings"))
                      .toObject()
                      .value(QStringLiteral("sockopt"))
                      .toObject()
                      .value(QStringLiteral("mark"))
                      .toInt(),
                  0x746e);
    }
}

TEST_F(XrayEngineTest, TheHealthInboundTakesOnlyALoginNewAtEveryStart) {
    QStringList logins;
    for (int run = 0; run < 2; ++run) {
        // The script appends to this file, so without the removal the second run's bytes would
        // follow the first's, and the comparison would read the old login.
        QFile::remove(capture + QStringLiteral(".health"));
        XrayEngine engine(script(kEngineScript), RealClock::shared());
        const auto failure = runSync(engine.start(kConfig));
        ASSERT_TRUE(failure);
        ASSERT_FALSE(*failure) << (*failure)->toStdString();
        QJsonObject settings;
        for (const auto& inbound : captured().value(QStringLiteral("inbounds")).toArray()) {
            if (inbound.toObject().value(QStringLiteral("tag")) == QStringLiteral("health_in")) {
                settings = inbound.toObject().value(QStringLiteral("settings")).toObject();
            }
        }
        EXPECT_EQ(settings.value(QStringLiteral("auth")).toString(), QStringLiteral("password"));
        const auto account = settings.value(QStringLiteral("accounts")).toArray().at(0).toObject();
        const auto user = account.value(QStringLiteral("user")).toString().toLatin1();
        const auto pass = account.value(QStringLiteral("pass")).toString().toLatin1();
        // The script reads a fixed number of bytes for the login, so these lengths are part of
        // what lets it answer at the right moment.
        ASSERT_EQ(user.size(), 32);
        ASSERT_EQ(pass.size(), 32);
        logins.append(QString::fromLatin1(user + ":" + pass));

        // The engine's health check offered only the password login, then presented this one.
        QFile health(capture + QStringLiteral(".health"));
        ASSERT_TRUE(health.open(QIODevice::ReadOnly));
        // The greeting takes 3 bytes: version 5, one method offered, method 2. The login takes 67:
        // its version 1, then a length byte and 32 characters for the name and the same for the
        // password, 1 + 33 + 33. Anything beyond those 70 bytes belongs to later health checks.
        EXPECT_EQ(health.readAll().left(70),
                  QByteArray("\x05\x01\x02\x01", 4) + char(32) + user + char(32) + pass);
        ASSERT_TRUE(runSync(engine.stop()));
    }
    EXPECT_NE(logins.at(0), logins.at(1));
}

TEST_F(XrayEngineTest, AHealthInboundWithoutTheLoginDoesNotCount) {
    // Both scripts listen and speak SOCKS5, so an open port or a well-formed answer is not enough.
    // The first fails by choosing "no login needed", the second by refusing the login after
    // choosing it.
    for (const auto* text : {kOpenInboundScript, kRefusingInboundScript}) {
        expectNoHealthyStart(text);
    }
}

TEST_F(XrayEngineTest, AConfigurationOfAnotherShapeNeverReachesTheEngine) {
    struct Case {
        const char* what;
        QString config;
        const char* reason;
    };
    // Both cases swap the "direct" outbound, index 1, for one with socket options, and the reason
    // must name the exact place. In the second case "mark" is a known option, but its value 1
    // differs from the mark given to the engine below.
    const std::vector<Case> cases{
        {"a transparent-proxy socket",
         QString(kConfig).replace(
             QStringLiteral(R"({"protocol": "freedom", "tag": "direct"})"),
             QStringLiteral(R"({"protocol":"freedom","tag":"direct","streamSettings":)"
                            R"({"sockopt":{"tproxy":"tproxy"}}})")),
         R"(the configuration is refused: "outbounds[1].streamSettings.sockopt.tproxy")"},
        {"another socket mark",
         QString(kConfig).replace(
             QStringLiteral(R"({"protocol": "freedom", "tag": "direct"})"),
             QStringLiteral(R"({"protocol":"freedom","tag":"direct","streamSettings":)"
                            R"({"sockopt":{"mark":1}}})")),
         R"("outbounds[1].streamSettings.sockopt.mark" is not the tunnel's own socket mark)"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        XrayEngine engine(script(kEngineScript), RealClock::shared(), 0x746e);
        const auto failure = runSync(engine.start(entry.config));
        ASSERT_TRUE(failure && *failure);
        EXPECT_TRUE((*failure)->contains(QString::fromUtf8(entry.reason)))
            << (*failure)->toStdString();
        // The script writes the capture almost first, before it looks for a port, so a missing
        // file shows that the refusal came before the launch.
        EXPECT_FALSE(QFile::exists(capture)) << "the engine never ran";
    }
}

// The engine file is checked once and that open file is what runs: replacing
// or removing the file at its path after the check changes nothing. The
// test's own user stands in for root, in a folder of the build tree only it
// can change.
TEST_F(XrayEngineTest, TheCheckedEngineFileRunsWhateverBecomesOfItsPath) {
    QTemporaryDir trustedFolder(QDir::current().filePath(QStringLiteral("engine-XXXXXX")));
    ASSERT_TRUE(trustedFolder.isValid());
    const auto path = trustedFolder.filePath(QStringLiteral("xray"));
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "replaced");
        // Otherwise the second pass could compare the configuration captured in the first.
        QFile::remove(capture);
        script(kEngineScript, path);
        auto opened = TrustedFile::open(path, TrustedFile::Kind::program, ::getuid());
        // A build folder that others can change makes the check refuse the file, which says
        // nothing about the engine, so the test is skipped and not failed.
        if (const auto* reason = std::get_if<QString>(&opened)) {
            GTEST_SKIP() << "the build folder is not one only its user can change: "
                         << reason->toStdString();
        }
        auto trusted =
            std::make_shared<const TrustedFile>(std::move(std::get<TrustedFile>(opened)));

        // Comes after the open on purpose: the open file outlives its name, and the engine has to
        // run from it. One pass leaves the path empty, the other puts the impostor there.
        ASSERT_TRUE(QFile::remove(path));
        if (!removed) {
            script(kImpostorScript, path);
        }
        XrayEngine engine(path, RealClock::shared(), std::nullopt, trusted);
        const auto failure = runSync(engine.start(kConfig));
        ASSERT_TRUE(failure);
        ASSERT_FALSE(*failure) << (*failure)->toStdString();
        // A successful start is no proof here, because the impostor accepts the login as well. Its
        // trace file, and the capture that it does not write, tell the two apart.
        EXPECT_FALSE(QFile::exists(capture + QStringLiteral(".impostor")));
        EXPECT_EQ(serverOf(captured()),
                  serverOf(QJsonDocument::fromJson(kConfig.toUtf8()).object()));
        ASSERT_TRUE(runSync(engine.stop()));
    }
}

// The host keeps other users away from the engine's loopback inbounds: it is
// handed their ports before the engine listens, and an engine whose ports it
// cannot guard does not run.
TEST_F(XrayEngineTest, ItsLocalPortsAreGuardedBeforeItRuns) {
    XrayEngine engine(script(kEngineScript), RealClock::shared(), 0x746e);
    QList<QList<quint16>> guarded;
    // Returning nothing lets the start go on, while a returned text stops it and becomes part of
    // the reason. The callback is set once and is called again at each start.
    engine.guardLocalPorts([&](const QList<quint16>& ports) {
        EXPECT_FALSE(QFile::exists(capture)) << "guarded before the engine runs";
        guarded.append(ports);
        return std::optional<QString>();
    });
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        // The callback takes a present capture as a sign that the engine already ran, so the
        // previous run's file has to go first.
        QFile::remove(capture);
        const auto failure = runSync(engine.start(kConfig));
        ASSERT_TRUE(failure);
        ASSERT_FALSE(*failure) << (*failure)->toStdString();
        // One call per start. The second start follows without a stop in between and must still
        // hand over its ports anew.
        ASSERT_EQ(guarded.size(), run);
        const auto config = captured();
        // The ports are compared with those in the configuration the engine received, so guarding
        // a different pair would fail. The order is metrics first, then health.
        EXPECT_EQ(guarded.last(),
                  (QList<quint16>{quint16(portOf(config, QStringLiteral("metrics_in"))),
                                  quint16(portOf(config, QStringLiteral("health_in")))}));
    }

    QFile::remove(capture);
    engine.guardLocalPorts(
        [](const QList<quint16>&) { return std::optional(QStringLiteral("no filter")); });
    const auto failure = runSync(engine.start(kConfig));
    ASSERT_TRUE(failure && *failure);
    EXPECT_TRUE((*failure)->contains(QStringLiteral("cannot be kept from other users: no filter")))
        << (*failure)->toStdString();
    // The engine of the second run was not stopped before this start, so a refused guard must
    // leave no engine running, the earlier one included.
    EXPECT_FALSE(engine.isRunning());
    EXPECT_FALSE(QFile::exists(capture)) << "the engine never ran";
}
