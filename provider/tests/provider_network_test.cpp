#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QProcess>

#include <csignal>
#include <sys/stat.h>

#include "platform/keychain/system_keychain.h"
#include "platform/netext/linux/linux_vpn_system.h"
#include "platform/netext/linux/on_demand_supervisor.h"
#include "platform/os/peer_credentials.h"
#include "platform/runtime/real_clock.h"
#include "provider/tunnel_network.h"
#include "testsupport/network_namespace.h"
#include "testsupport/outside_network.h"
#include "testsupport/provider_sandbox.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using namespace tovani::platform;
using tovani::testing::NetworkNamespace;
using tovani::testing::OutsideNetwork;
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

// Attaches to the tunnel device and keeps every packet it reads in a file,
// with the reader's pid in another (both in @FOLDER@); accepts any login on its
// health inbound once attached, and ends when the reader does.
const char* const kRecordingEngine = R"(#!/bin/sh
[ "$1 $2 $3" = "run -config stdin:" ] || exit 64
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
socat -u TUN,tun-name=tovani-tun,tun-type=tun,iff-no-pi OPEN:@FOLDER@/tunnel-packets,creat,append &
tun=$!
echo $tun > @FOLDER@/engine.pid
trap 'kill $tun $health; exit 0' TERM
until @IP@ link show tovani-tun | grep -q LOWER_UP; do sleep 0.01; done
socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:'printf \\\\005\\\\002\\\\001\\\\000; cat >/dev/null' &
health=$!
wait $tun
kill $health
exit 1
)";

const QHostAddress kPublic{QStringLiteral("203.0.113.7")};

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
        file.write(QByteArray(script)
                       .replace("@FOLDER@", data.path().toUtf8())
                       .replace("@IP@", NetworkNamespace::ip().toUtf8()));
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        qputenv("TOVANI_ENGINE", path.toUtf8());
    }

    std::unique_ptr<LinuxVpnSystem> makeSystem(const QString& runtime = {},
                                               const QString& dataFolder = {}) {
        LinuxVpnSystem::Options options;
        options.dataFolder = dataFolder.isEmpty() ? data.path() : dataFolder;
        options.runtimeFolder = runtime.isEmpty() ? runtimeFolder() : runtime;
        options.providerProgram = QStringLiteral(TOVANI_TUNNEL_PROGRAM);
        return std::make_unique<LinuxVpnSystem>(options);
    }

    VpnConnection* install(VpnSystem& system, bool onDemand = false) {
        auto manager = system.makeManager();
        manager->setProtocolConfiguration(TunnelProviderProtocol{
            QStringLiteral("app.tovani.Tovani.SystemTunnel"), QStringLiteral("Tovani"), {}, true});
        manager->setEnabled(true);
        manager->setOnDemandRules(onDemand ? QList{OnDemandRule::connectOnAnyInterface()}
                                           : QList<OnDemandRule>{});
        manager->setOnDemandEnabled(onDemand);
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

    QString socketOf(int manager = 0, const QString& runtime = {}) const {
        return QDir(runtime.isEmpty() ? runtimeFolder() : runtime)
            .filePath(managers.at(manager)->identifier() + QStringLiteral(".sock"));
    }

    // The pid of the provider answering on the first configuration's socket, or 0.
    qint64 providerPid() const {
        QLocalSocket socket;
        socket.connectToServer(socketOf());
        if (!socket.waitForConnected(2000)) {
            return 0;
        }
        const auto peer = PeerCredentials::of(socket.socketDescriptor());
        return peer ? qint64(peer->pid) : 0;
    }

    void killProvider(int signal) {
        const auto pid = providerPid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid_t(pid), signal), 0);
    }

    void killEngine() {
        QFile file(data.filePath(QStringLiteral("engine.pid")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ASSERT_EQ(::kill(pid_t(file.readAll().trimmed().toInt()), SIGKILL), 0);
    }

    // Whether the engine read a packet holding `marker` from the tunnel device.
    bool tunnelCarried(const QByteArray& marker) const {
        QFile file(data.filePath(QStringLiteral("tunnel-packets")));
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(marker);
    }

    // Whether a packet holding `marker` reached the outside, directly.
    bool leaked(const QByteArray& marker) {
        EXPECT_TRUE(outside.fence()) << "the sniffer sees what the filter lets out";
        return outside.sawPayload(marker);
    }

    static void expectRestored(const QString& before) {
        waitUntil([&] { return NetworkNamespace::state() == before; });
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    }

    static bool hasSecretService() {
        return systemKeychain().copyMatching({"tovani.test", "probe", "tovani.test"}, nullptr) !=
               keychain_status::notAvailable;
    }

    QList<std::shared_ptr<TunnelProviderManager>> managers;
    OutsideNetwork outside;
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
    expectRestored(before);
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
    expectRestored(before);

    // So does the next provider's start, and a provider told to quit undoes its own.
    auto* connection = managers.first()->connection();
    ASSERT_TRUE(connect(connection));
    killProvider(SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }));
    ASSERT_TRUE(connect(connection));
    const auto rules =
        ipOutput({QStringLiteral("-4"), QStringLiteral("rule"), QStringLiteral("show")});
    EXPECT_EQ(rules.count(QStringLiteral("5211:")), 1) << rules.toStdString();
    EXPECT_TRUE(isRunning(connection));
    killProvider(SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }));
    expectRestored(before);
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

TEST_F(ProviderNetworkTest, RoutesTheLocalNetworkPushesCarryNothingAroundTheTunnel) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(outside.start());
    ASSERT_TRUE(outside.pushRoutes());
    useEngine(kRecordingEngine);
    struct Probe {
        const char* what;
        QHostAddress to;
        QByteArray device;
    };
    const std::vector<Probe> probes{
        {"IPv4 a pushed route covers", QHostAddress(QStringLiteral("198.51.100.7")), {}},
        {"IPv6 a pushed route covers", QHostAddress(QStringLiteral("2001:db8:5::7")), {}},
        {"IPv6 on the local network's public prefix", OutsideNetwork::router6, {}},
        {"IPv4 from a socket bound to the uplink", kPublic, "uplink"},
    };
    const auto send = [&](const char* phase) {
        for (std::size_t i = 0; i < probes.size(); ++i) {
            OutsideNetwork::sendUdp(probes[i].to, 9, phase + QByteArray::number(qsizetype(i)), 0,
                                    probes[i].device);
        }
    };

    send("down-");
    for (std::size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE(probes[i].what);
        EXPECT_TRUE(leaked("down-" + QByteArray::number(qsizetype(i)))) << "the detector sees it";
    }

    auto system = makeSystem();
    ASSERT_TRUE(connect(install(*system)));
    send("up-");
    for (std::size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE(probes[i].what);
        EXPECT_FALSE(leaked("up-" + QByteArray::number(qsizetype(i))));
    }
    EXPECT_TRUE(waitUntil([&] { return tunnelCarried("up-0"); })) << "IPv4 went into the tunnel";

    // The engine's own connections and the local network still go directly.
    OutsideNetwork::sendUdp(kPublic, 9, "engine", tovani::provider::TunnelNetwork::engineMark);
    EXPECT_TRUE(leaked("engine"));
    OutsideNetwork::sendUdp(OutsideNetwork::router, 9, "local");
    EXPECT_TRUE(leaked("local"));
}

TEST_F(ProviderNetworkTest, NameLookupsNeverReachTheLocalNetworksResolver) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(outside.start());
    useEngine(kRecordingEngine);
    // No systemd-resolved serves this namespace: the filter alone keeps lookups in.
    const auto lookUp = [&](const QByteArray& name) {
        OutsideNetwork::sendUdp(OutsideNetwork::router, 53, name + "-udp");
        OutsideNetwork::sendUdp(OutsideNetwork::router6, 53, name + "-udp6");
        OutsideNetwork::sendUdp(OutsideNetwork::router, 853, name + "-tls");
        OutsideNetwork::openTcp(OutsideNetwork::router, 53);
    };
    const auto tcpToResolver = [](const OutsideNetwork::Packet& packet) {
        return packet.protocol == IPPROTO_TCP && packet.port == 53;
    };

    lookUp("down");
    for (const char* kind : {"-udp", "-udp6", "-tls"}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(leaked(QByteArray("down") + kind)) << "the detector sees it";
    }
    EXPECT_TRUE(outside.saw(tcpToResolver));

    auto system = makeSystem();
    ASSERT_TRUE(connect(install(*system)));
    outside.forget();
    lookUp("up");
    for (const char* kind : {"-udp", "-udp6", "-tls"}) {
        SCOPED_TRACE(kind);
        EXPECT_FALSE(leaked(QByteArray("up") + kind));
    }
    EXPECT_FALSE(outside.saw(tcpToResolver));
    EXPECT_FALSE(outside.sawPort(53));
    EXPECT_TRUE(waitUntil([&] { return tunnelCarried("up-udp"); }))
        << "the lookup went to the tunnel's resolver, through the tunnel";
}

TEST_F(ProviderNetworkTest, UnderTheOnDemandRuleNothingLeavesInTheClearFromACrashToTheRestart) {
    if (!NetworkNamespace::inside() && !hasSecretService()) {
        GTEST_SKIP() << "no secret service answers (run under scripts/with-keyring.sh)";
    }
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(outside.start());
    useEngine(kRecordingEngine);
    const auto before = NetworkNamespace::state();
    OutsideNetwork::sendUdp(kPublic, 9, "clear");
    ASSERT_TRUE(leaked("clear")) << "the detector sees it";

    auto app = makeSystem();
    auto own = makeSystem();
    OnDemandSupervisor supervisor(*own, RealClock::shared(), {300ms, 300ms, 30s});
    auto* connection = install(*app, true);
    ASSERT_TRUE(runSync(supervisor.begin(false)));
    ASSERT_TRUE(connect(connection));

    const std::vector<std::pair<const char*, std::function<void()>>> crashes{
        {"engine",
         [&] {
             killEngine();
         }},
        {"provider",
         [&] {
             killProvider(SIGKILL);
         }},
    };
    for (const auto& [what, crash] : crashes) {
        SCOPED_TRACE(what);
        const auto crashed = providerPid();
        crash();
        int sent = 0;
        bool back = false;
        const QByteArray probe = QByteArray("gap-") + what;
        // Probes go out all the time the tunnel is away, until it is back.
        waitUntil(
            [&] {
                if (!back) {
                    OutsideNetwork::sendUdp(kPublic, 9, probe);
                    ++sent;
                    const auto pid =
                        connection->status() == VpnStatus::connected ? providerPid() : 0;
                    back = pid != 0 && pid != crashed;
                }
                return back;
            },
            30s);
        ASSERT_TRUE(back) << "status " << int(connection->status()) << ", provider "
                          << providerPid() << ", crashed " << crashed;
        EXPECT_GT(sent, 10);
        EXPECT_FALSE(leaked(probe));
        EXPECT_TRUE(isRunning(connection));
    }

    // The user's stop: the rule goes off, then the tunnel stops; the network is as it was.
    managers.first()->setOnDemandEnabled(false);
    managers.first()->setOnDemandRules({});
    ASSERT_FALSE(runSync(managers.first()->saveToPreferences()).value());
    connection->stopVPNTunnel();
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }, 20s));
    expectRestored(before);
    OutsideNetwork::sendUdp(kPublic, 9, "after");
    EXPECT_TRUE(leaked("after"));
}

TEST_F(ProviderNetworkTest, WithTheRuleOffAnUnexpectedEndRestoresTheNetwork) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(outside.start());
    useEngine(kRecordingEngine);
    const auto before = NetworkNamespace::state();
    auto system = makeSystem();
    auto* connection = install(*system);
    ASSERT_TRUE(connect(connection));

    killEngine();
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }, 20s));
    expectRestored(before);
    OutsideNetwork::sendUdp(kPublic, 9, "after");
    EXPECT_TRUE(leaked("after"));
}

TEST_F(ProviderNetworkTest, ASecondTunnelLeavesTheFirstOneItsNetwork) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(outside.start());
    useEngine(kRecordingEngine);
    const auto before = NetworkNamespace::state();
    auto system = makeSystem();
    auto* first = install(*system);
    auto* second = install(*system);
    ASSERT_TRUE(connect(first));
    const auto owned = NetworkNamespace::state();

    ASSERT_FALSE(second->startVPNTunnel({{QStringLiteral("config"), kConfig}}));
    ASSERT_TRUE(waitUntil([&] { return second->status() == VpnStatus::disconnected; }, 20s));
    // A clean-up for the second configuration finds the first one's owner alive.
    EXPECT_EQ(QProcess::execute(QStringLiteral(TOVANI_TUNNEL_PROGRAM),
                                {QStringLiteral("--clean-up"), QStringLiteral("--socket"),
                                 socketOf(1), QStringLiteral("--state-folder"), data.path()}),
              0);
    EXPECT_EQ(first->status(), VpnStatus::connected);
    EXPECT_TRUE(isRunning(first));
    EXPECT_EQ(NetworkNamespace::state().toStdString(), owned.toStdString());
    OutsideNetwork::sendUdp(kPublic, 9, "first");
    EXPECT_FALSE(leaked("first"));

    first->stopVPNTunnel();
    ASSERT_TRUE(waitUntil([&] { return first->status() == VpnStatus::disconnected; }, 20s));
    expectRestored(before);
}

TEST_F(ProviderNetworkTest, AKeptFilterGoesWhenTheRuleIsTurnedOff) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(outside.start());
    useEngine(kRecordingEngine);
    const auto before = NetworkNamespace::state();
    // No supervisor: nothing brings the tunnel back, the filter alone holds.
    auto system = makeSystem();
    auto* connection = install(*system, true);
    ASSERT_TRUE(connect(connection));

    killProvider(SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }, 20s));
    // The app finds no provider running and has the leftovers removed, but the filter.
    ASSERT_TRUE(runSync(system->loadAllFromPreferences()));
    ASSERT_TRUE(waitUntil([&] {
        return !ipOutput({QStringLiteral("rule"), QStringLiteral("show")})
                    .contains(QStringLiteral("5211:"));
    }));
    OutsideNetwork::sendUdp(kPublic, 9, "held");
    EXPECT_FALSE(leaked("held"));

    managers.first()->setOnDemandEnabled(false);
    managers.first()->setOnDemandRules({});
    ASSERT_FALSE(runSync(managers.first()->saveToPreferences()).value());
    expectRestored(before);
    OutsideNetwork::sendUdp(kPublic, 9, "released");
    EXPECT_TRUE(leaked("released"));
}

// One tunnel owns the machine's set-up: a provider of another runtime folder is
// refused, and neither its clean-up nor a record planted in its folder changes
// anything of the first tunnel. A rule of the administrator's at a tunnel
// priority stays through all of it.
TEST_F(ProviderNetworkTest, OneTunnelOwnsTheMachinesSetUpWhateverTheRuntimeFolder) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(outside.start());
    useEngine(kRecordingEngine);
    QTemporaryDir machine;
    const auto owner = machine.filePath(QStringLiteral("owner"));
    ASSERT_TRUE(QDir().mkdir(owner));
    ASSERT_EQ(::chmod(QFile::encodeName(owner).constData(), 01770), 0);
    qputenv("TOVANI_NETWORK_OWNER_FOLDER", QFile::encodeName(owner));
    ASSERT_TRUE(NetworkNamespace::run({QStringLiteral("rule"), QStringLiteral("add"),
                                       QStringLiteral("priority"), QStringLiteral("5210"),
                                       QStringLiteral("from"), QStringLiteral("192.0.2.0/24"),
                                       QStringLiteral("table"), QStringLiteral("main")})
                    .ok);
    const auto before = NetworkNamespace::state();
    QTemporaryDir otherRuntime(QStringLiteral("/tmp/tvn-XXXXXX"));
    QTemporaryDir otherData;
    const auto otherFolder = otherRuntime.filePath(QStringLiteral("run"));

    auto system = makeSystem();
    auto* first = install(*system);
    ASSERT_TRUE(connect(first));
    EXPECT_TRUE(QFile::exists(QDir(owner).filePath(QStringLiteral("tunnel-network-0.json"))));
    const auto owned = NetworkNamespace::state();

    auto otherSystem = makeSystem(otherFolder, otherData.path());
    auto* second = install(*otherSystem);
    ASSERT_FALSE(second->startVPNTunnel({{QStringLiteral("config"), kConfig}}));
    ASSERT_TRUE(waitUntil([&] { return second->status() == VpnStatus::disconnected; }, 20s));
    // A record in the other folder naming the first tunnel's set-up, and that folder's clean-up.
    QFile planted(QDir(otherFolder).filePath(QStringLiteral("tunnel-network-0.json")));
    QFile own(QDir(owner).filePath(QStringLiteral("tunnel-network-0.json")));
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly) && own.open(QIODevice::ReadOnly));
    planted.write(own.readAll());
    planted.close();
    EXPECT_EQ(QProcess::execute(QStringLiteral(TOVANI_TUNNEL_PROGRAM),
                                {QStringLiteral("--clean-up"), QStringLiteral("--socket"),
                                 socketOf(1, otherFolder), QStringLiteral("--state-folder"),
                                 data.path()}),
              0);
    EXPECT_EQ(first->status(), VpnStatus::connected);
    EXPECT_TRUE(isRunning(first));
    EXPECT_EQ(NetworkNamespace::state().toStdString(), owned.toStdString());
    OutsideNetwork::sendUdp(kPublic, 9, "first");
    EXPECT_FALSE(leaked("first"));
    EXPECT_TRUE(waitUntil([&] { return tunnelCarried("first"); }));

    first->stopVPNTunnel();
    ASSERT_TRUE(waitUntil([&] { return first->status() == VpnStatus::disconnected; }, 20s));
    expectRestored(before);
    EXPECT_EQ(QProcess::execute(QStringLiteral(TOVANI_TUNNEL_PROGRAM),
                                {QStringLiteral("--clean-up"), QStringLiteral("--socket"),
                                 socketOf(0), QStringLiteral("--state-folder"), data.path()}),
              0);
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    qunsetenv("TOVANI_NETWORK_OWNER_FOLDER");
}
