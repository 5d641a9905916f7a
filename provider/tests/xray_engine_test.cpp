#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <csignal>
#include <limits>
#include <vector>

#include "platform/real_clock.h"
#include "provider/xray_engine.h"
#include "testsupport/run_sync.h"

using tovani::platform::RealClock;
using tovani::provider::EngineCounters;
using tovani::provider::XrayEngine;
using tovani::testing::runSync;
using tovani::testing::waitUntil;

namespace {

// An Xray-compatible stand-in: insists on reading its configuration from
// standard input, keeps what it read and its process id, then runs until killed.
const char* const kEngineScript = R"(#!/bin/sh
[ "$1 $2 $3 $#" = "run -config stdin: 3" ] || exit 64
cat > "$ENGINE_CAPTURE"
echo $$ > "$ENGINE_CAPTURE.pid"
exec sleep 60
)";

const char* const kFailingScript = "#!/bin/sh\ncat > /dev/null\nexit 3\n";

const QString kConfig =
    QStringLiteral(R"({"inbounds":[{"tag":"metrics_in","listen":"127.0.0.1","port":8087},)"
                   R"({"tag":"health_in","listen":"127.0.0.1","port":10808}],"secret":"uuid-1"})");

class XrayEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture = folder.filePath(QStringLiteral("capture.json"));
        qputenv("ENGINE_CAPTURE", capture.toUtf8());
    }

    QString script(const char* text) {
        const auto path = folder.filePath(QStringLiteral("engine-%1").arg(++scripts));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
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
        {"exits at once", script(kFailingScript), "exit code 3"},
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
