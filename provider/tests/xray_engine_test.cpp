#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <unistd.h>
#include <limits>
#include <vector>

#include "platform/runtime/real_clock.h"
#include "platform/testing/virtual_clock.h"
#include "provider/xray_engine.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::platform::RealClock;
using tovani::platform::VirtualClock;
using tovani::provider::EngineCounters;
using tovani::provider::EngineOutputLog;
using tovani::provider::XrayEngine;
using tovani::testing::runSync;
using tovani::testing::waitUntil;

namespace {

// An Xray-compatible stand-in: insists on reading its configuration from
// standard input, keeps what it read and its process id, then answers on its
// health inbound until killed.
const char* const kEngineScript = R"(#!/bin/sh
[ "$1 $2 $3 $#" = "run -config stdin: 3" ] || exit 64
cat > "$ENGINE_CAPTURE"
echo $$ > "$ENGINE_CAPTURE.pid"
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' "$ENGINE_CAPTURE" | grep -o '[0-9][0-9]*')
exec socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork /dev/null
)";

const char* const kFailingScript =
    "#!/bin/sh\ncat > /dev/null\necho 'failed to read config: bad key' >&2\nexit 3\n";
// Runs, but never opens its health inbound.
const char* const kSilentScript = "#!/bin/sh\ncat > /dev/null\nexec sleep 60\n";
// Quotes its whole configuration and more, as a verbose engine may, then runs.
const char* const kChattyScript = R"(#!/bin/sh
config=$(cat)
echo "loaded: $config" >&2
echo "user 0f1e2d3c-4b5a-4697-8877-665544332211 connected" >&2
i=0
while [ $i -lt 400 ]; do echo "line $i"; i=$((i+1)); done
port=$(printf '%s' "$config" | grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
exec socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork /dev/null
)";

const QString kConfig = QStringLiteral(
    R"({"inbounds":[{"tag":"metrics_in","listen":"127.0.0.1","port":8087},)"
    R"({"protocol":"socks","tag":"health_in","listen":"127.0.0.1","port":10808}],)"
    R"("outbounds":[{"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":)"
    R"("edge.example.net","port":443,"users":[{"id":"a1b2c3d4-e5f6-4711-8899-aabbccddeeff"}]}]},)"
    R"("streamSettings":{"realitySettings":{"publicKey":"SECRETPUBLICKEY","shortId":"5eed1d"}}},)"
    R"({"protocol":"freedom","tag":"direct"}],"secret":"uuid-1"})");

class XrayEngineTest : public ::testing::Test {
protected:
    void SetUp() override { capture = folder.filePath(QStringLiteral("capture.json")); }

    // The capture file is named in the script itself: an engine given privilege
    // gets none of the environment.
    QString script(const char* text) {
        const auto path = folder.filePath(QStringLiteral("engine-%1").arg(++scripts));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(text).replace("$ENGINE_CAPTURE", capture.toUtf8()));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        return path;
    }

    QJsonObject captured() const {
        QFile file(capture);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    qint64 enginePid() const {
        QFile file(capture + QStringLiteral(".pid"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll().trimmed().toLongLong();
    }

    QTemporaryDir folder;
    QString capture;
    int scripts = 0;
};

QCoro::Task<> startInto(XrayEngine* engine, QString config,
                        std::optional<std::optional<QString>>* result) {
    *result = co_await engine->start(std::move(config));
}

QStringList logged;

void keepMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    logged.append(message);
}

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
    ASSERT_TRUE(failure);
    ASSERT_FALSE(*failure) << failure->value().toStdString();
    EXPECT_TRUE(engine.isRunning());

    const auto config = captured();
    EXPECT_EQ(config.value(QStringLiteral("secret")).toString(), QStringLiteral("uuid-1"));
    const auto metricsPort = portOf(config, QStringLiteral("metrics_in"));
    EXPECT_NE(metricsPort, 8087);
    EXPECT_NE(portOf(config, QStringLiteral("health_in")), 10808);

    // The engine's metrics endpoint, answered here.
    QTcpServer metrics;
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
            client->disconnectFromHost();
        });
    });
    const auto counters = runSync(engine.counters());
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->up, 105);
    EXPECT_EQ(counters->down, 2007);
    EXPECT_EQ(counters->blocked, 42);

    QString died;
    QObject::connect(&engine, &XrayEngine::died, [&](const QString& reason) { died = reason; });
    ::kill(pid_t(enginePid()), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !died.isEmpty(); }));
    EXPECT_FALSE(engine.isRunning());
    const auto after = runSync(engine.counters());
    EXPECT_EQ(after->up + after->down + after->blocked, 0);
}

TEST_F(XrayEngineTest, StopEndsTheEngineWithoutReportingADeath) {
    XrayEngine engine(script(kEngineScript), RealClock::shared());
    ASSERT_FALSE(runSync(engine.start(kConfig)).value());
    const auto pid = enginePid();
    bool died = false;
    QObject::connect(&engine, &XrayEngine::died, [&] { died = true; });
    ASSERT_TRUE(runSync(engine.stop()));
    EXPECT_FALSE(engine.isRunning());
    EXPECT_NE(::kill(pid_t(pid), 0), 0);
    EXPECT_FALSE(died);
}

TEST_F(XrayEngineTest, AnEngineThatCannotRunSaysWhy) {
    struct Case {
        const char* what;
        QString program;
        const char* reason;
    };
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
    VirtualClock clock;
    XrayEngine engine(script(kSilentScript), clock);
    std::optional<std::optional<QString>> result;
    startInto(&engine, kConfig, &result);
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(100ms);
        return result.has_value();
    }));
    ASSERT_TRUE(*result);
    EXPECT_TRUE((*result)->contains(QStringLiteral("health inbound"))) << (*result)->toStdString();
    EXPECT_FALSE(engine.isRunning());

    XrayEngine answering(script(kEngineScript), RealClock::shared());
    ASSERT_FALSE(runSync(answering.start(kConfig)).value());
    EXPECT_TRUE(runSync(answering.checkHealth()).value());
    ::kill(pid_t(enginePid()), SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !runSync(answering.checkHealth()).value_or(true); }));
}

TEST_F(XrayEngineTest, ItsOutputIsLoggedBoundedAndWithoutSecrets) {
    logged.clear();
    const auto previous = qInstallMessageHandler(keepMessage);
    XrayEngine engine(script(kChattyScript), RealClock::shared());
    const auto failure = runSync(engine.start(kConfig));
    waitUntil([] { return logged.size() > EngineOutputLog::maxLines; }, 2s);
    qInstallMessageHandler(previous);
    ASSERT_TRUE(failure);
    ASSERT_FALSE(*failure) << (*failure)->toStdString();

    const auto engineLines = logged.filter(QStringLiteral("tunnel engine:"));
    EXPECT_EQ(engineLines.size(), EngineOutputLog::maxLines + 1) << "bounded, and says so";
    EXPECT_TRUE(engineLines.filter(QStringLiteral("[redacted]")).size() >= 2);
    for (const auto& secret :
         {QStringLiteral("a1b2c3d4-e5f6-4711-8899-aabbccddeeff"), QStringLiteral("SECRETPUBLICKEY"),
          QStringLiteral("5eed1d"), QStringLiteral("edge.example.net"),
          QStringLiteral("0f1e2d3c-4b5a-4697-8877-665544332211")}) {
        EXPECT_TRUE(logged.filter(secret).isEmpty()) << secret.toStdString();
    }
    for (const auto& line : engineLines) {
        EXPECT_LE(line.size(), EngineOutputLog::maxLineLength + 20);
    }
}

TEST_F(XrayEngineTest, TheEnginesOwnConnectionsCarryTheMark) {
    XrayEngine engine(script(kEngineScript), RealClock::shared(), 0x746e);
    const auto failure = runSync(engine.start(kConfig));
    ASSERT_TRUE(failure);
    if (::getuid() != 0) {
        // A user's own file may not receive network privilege.
        ASSERT_TRUE(*failure);
        EXPECT_TRUE((*failure)->contains(QStringLiteral("cannot be given network privilege")));
        return;
    }
    ASSERT_FALSE(*failure) << (*failure)->toStdString();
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
