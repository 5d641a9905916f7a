#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>

#include <csignal>

#include "platform/netext/linux/linux_vpn_system.h"
#include "platform/os/peer_credentials.h"
#include "testsupport/network_namespace.h"
#include "testsupport/provider_sandbox.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using namespace tovani::platform;
using tovani::testing::NetworkNamespace;
using tovani::testing::runSync;
using tovani::testing::waitUntil;

namespace {

// Engine stand-ins: each reads its configuration, accepts any login on its
// health inbound, and either attaches to the tunnel device (dropping what it reads)
// or never touches it.
const char* const kAttachedEngine = R"(#!/bin/sh
[ "$1 $2 $3" = "run -config stdin:" ] || exit 64
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:'printf \\\\005\\\\002\\\\001\\\\000; cat >/dev/null' &
exec socat -u TUN,tun-name=tovani-tun,tun-type=tun,iff-no-pi /dev/null
)";
const char* const kDetachedEngine = R"(#!/bin/sh
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
exec socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:'printf \\\\005\\\\002\\\\001\\\\000; cat >/dev/null'
)";

const QString kConfig = QStringLiteral(
    R"({"inbounds":[{"protocol":"tun","tag":"tun-in","settings":{"name":"tovani-tun","mtu":1280,)"
    R"("gateway":["172.19.0.1"],"dns":["1.1.1.1"]}},{"protocol":"dokodemo-door","tag":"metrics_in",)"
    R"("listen":"127.0.0.1","port":8087},{"protocol":"socks","tag":"health_in","listen":"127.0.0.1",)"
    R"("port":10808,"settings":{"udp":false}}],"outbounds":[{"protocol":"vless","tag":"proxy",)"
    R"("settings":{"vnext":[{"address":"198.51.100.1","port":443,"users":[{"id":)"
    R"("6f1e2d3c-0000-4000-8000-123456789abc"}]}]}},{"protocol":"freedom","tag":"direct"}]})");

QString ipOutput(const QStringList& arguments) {
    return NetworkNamespace::run(arguments).output;
}

QString deviceFor(const QString& destination) {
    return QJsonDocument::fromJson(ipOutput({QStringLiteral("-j"), QStringLiteral("route"),
                                             QStringLiteral("get"), destination})
                                       .toUtf8())
        .array()
        .at(0)
        .toObject()
        .value(QStringLiteral("dev"))
        .toString();
}

// The real provider program with a stand-in engine, in a namespace of the test's own.
class ProviderNetworkTest : public ::testing::Test, protected tovani::testing::ProviderSandbox {
protected:
    void useEngine(const char* script) {
        const auto path = data.filePath(QStringLiteral("engine"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(script);
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        qputenv("TOVANI_ENGINE", path.toUtf8());
    }

    std::unique_ptr<LinuxVpnSystem> makeSystem() {
        LinuxVpnSystem::Options options;
        options.dataFolder = data.path();
        options.runtimeFolder = runtimeFolder();
        options.providerProgram = QStringLiteral(TOVANI_TUNNEL_PROGRAM);
        return std::make_unique<LinuxVpnSystem>(options);
    }

    VpnConnection* install(VpnSystem& system) {
        auto manager = system.makeManager();
        manager->setProtocolConfiguration(TunnelProviderProtocol{
            QStringLiteral("app.tovani.Tovani.SystemTunnel"), QStringLiteral("Tovani"), {}, true});
        manager->setEnabled(true);
        EXPECT_FALSE(runSync(manager->saveToPreferences()).value());
        managers.append(manager);
        return manager->connection();
    }

    bool connect(VpnConnection* connection) {
        const auto refused = connection->startVPNTunnel({{QStringLiteral("config"), kConfig}});
        EXPECT_FALSE(refused) << refused->localizedDescription.toStdString();
        return !refused &&
               waitUntil([&] { return connection->status() == VpnStatus::connected; }, 20s);
    }

    bool isRunning(VpnConnection* connection) {
        auto answer = std::make_shared<std::optional<QByteArray>>();
        EXPECT_FALSE(connection->sendProviderMessage(
            R"({"action":"isRunning"})",
            [answer](std::optional<QByteArray> reply) { *answer = reply.value_or("none"); }));
        EXPECT_TRUE(waitUntil([&] { return answer->has_value(); }));
        return QJsonDocument::fromJson(answer->value_or(QByteArray()))
            .object()
            .value(QStringLiteral("running"))
            .toBool();
    }

    void killProvider(int signal) {
        QLocalSocket socket;
        socket.connectToServer(
            QDir(runtimeFolder())
                .filePath(managers.first()->identifier() + QStringLiteral(".sock")));
        ASSERT_TRUE(socket.waitForConnected(2000));
        const auto peer = PeerCredentials::of(socket.socketDescriptor());
        ASSERT_TRUE(peer);
        ASSERT_EQ(::kill(pid_t(peer->pid), signal), 0);
    }

    QList<std::shared_ptr<TunnelProviderManager>> managers;
};

} // namespace

TEST_F(ProviderNetworkTest, ConnectedRoutesIntoTheTunnelAndStoppedRestoresTheNetwork) {
    TOVANI_IN_NETWORK_NAMESPACE();
    useEngine(kAttachedEngine);
    const auto before = NetworkNamespace::state();
    auto system = makeSystem();
    auto* connection = install(*system);

    ASSERT_TRUE(connect(connection));
    EXPECT_EQ(deviceFor(QStringLiteral("198.51.100.7")), QStringLiteral("tovani-tun"));
    EXPECT_TRUE(isRunning(connection));

    connection->stopVPNTunnel();
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }, 20s));
    EXPECT_TRUE(waitUntil([&] { return NetworkNamespace::state() == before; }));
}

TEST_F(ProviderNetworkTest, WhatADeadProviderLeftGoesAtTheNextStart) {
    TOVANI_IN_NETWORK_NAMESPACE();
    useEngine(kAttachedEngine);
    const auto before = NetworkNamespace::state();
    {
        auto system = makeSystem();
        auto* connection = install(*system);
        ASSERT_TRUE(connect(connection));
        killProvider(SIGKILL);
        ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }));
        EXPECT_NE(NetworkNamespace::state(), before) << "a killed provider removes nothing";
    }

    // The app's next start finds no provider running and has the leftovers removed.
    auto system = makeSystem();
    const auto loaded = runSync(system->loadAllFromPreferences());
    ASSERT_TRUE(loaded && loaded->managers.size() == 1);
    managers = loaded->managers;
    EXPECT_TRUE(waitUntil([&] { return NetworkNamespace::state() == before; }));

    // So does the next provider's start, and a provider told to quit undoes its own.
    auto* connection = managers.first()->connection();
    ASSERT_TRUE(connect(connection));
    killProvider(SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }));
    ASSERT_TRUE(connect(connection));
    EXPECT_EQ(ipOutput({QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("show")})
                  .count(QStringLiteral("lookup 29806")),
              1);
    EXPECT_TRUE(isRunning(connection));
    killProvider(SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }));
    EXPECT_TRUE(waitUntil([&] { return NetworkNamespace::state() == before; }));
}

TEST_F(ProviderNetworkTest, AnEngineThatLeavesTheDeviceAloneIsNotRunning) {
    TOVANI_IN_NETWORK_NAMESPACE();
    useEngine(kDetachedEngine);
    auto system = makeSystem();
    auto* connection = install(*system);
    ASSERT_TRUE(connect(connection));
    EXPECT_FALSE(isRunning(connection));
    connection->stopVPNTunnel();
    EXPECT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }, 20s));
}
