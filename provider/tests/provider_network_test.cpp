#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <QTcpServer>

#include <csignal>
#include <functional>
#include <sys/stat.h>

#include "platform/keychain/system_keychain.h"
#include "platform/netext/linux/linux_vpn_system.h"
#include "platform/netext/linux/on_demand_supervisor.h"
#include "platform/netext/wire/clean_up_exit.h"
#include "platform/netext/linux/provider_installation.h"
#include "platform/os/peer_credentials.h"
#include "platform/runtime/real_clock.h"
#include "provider/link_table.h"
#include "provider/tunnel_network.h"
#include "testsupport/builder_config.h"
#include "testsupport/log_capture.h"
#include "testsupport/network_namespace.h"
#include "testsupport/outside_network.h"
#include "testsupport/provider_sandbox.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using namespace tovani::platform;
using tovani::testing::LogCapture;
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

// Attached like the first (healthy only once attached), and like a real engine
// runs on when its device goes away under it: only its health inbound keeps it running.
const char* const kOutlivingEngine = R"(#!/bin/sh
[ "$1 $2 $3" = "run -config stdin:" ] || exit 64
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
socat -u TUN,tun-name=tovani-tun,tun-type=tun,iff-no-pi /dev/null &
tun=$!
until @IP@ link show tovani-tun | grep -q LOWER_UP; do sleep 0.01; done
socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:'printf \\\\005\\\\002\\\\001\\\\000; cat >/dev/null' &
health=$!
trap 'kill $tun $health; exit 0' TERM
wait $health
)";

// Removes the tunnel's filter while it starts, as a clean-up of another
// runtime folder could, then runs attached like the first.
const char* const kFilterRemovingEngine = R"(#!/bin/sh
[ "$1 $2 $3" = "run -config stdin:" ] || exit 64
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
/usr/sbin/nft delete table inet tovani || exit 65
socat -u TUN,tun-name=tovani-tun,tun-type=tun,iff-no-pi /dev/null &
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

// An engine slow to attach: its health inbound answers at once, it says it
// runs in @FOLDER@/engine-started, and it attaches to the tunnel device (keeping
// every packet it reads, as the recording one does) only once
// @FOLDER@/attach exists. Until then the device has no carrier.
const char* const kSlowEngine = R"(#!/bin/sh
[ "$1 $2 $3" = "run -config stdin:" ] || exit 64
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:'printf \\\\005\\\\002\\\\001\\\\000; cat >/dev/null' &
touch @FOLDER@/engine-started
until [ -e @FOLDER@/attach ]; do sleep 0.05; done
exec socat -u TUN,tun-name=tovani-tun,tun-type=tun,iff-no-pi OPEN:@FOLDER@/tunnel-packets,creat,append
)";

// Attached like the first, with its loopback inbounds open to anyone who
// reaches them: the metrics inbound (IPv4 and IPv6) answers every request with
// @FOLDER@/metrics.http, the health inbound accepts any login. Keeps the ports
// of its run in @FOLDER@/ports ("metrics health").
const char* const kListeningEngine = R"(#!/bin/sh
[ "$1 $2 $3" = "run -config stdin:" ] || exit 64
config=$(cat)
metrics=$(echo "$config" | grep -o '"port":[0-9]*,"protocol":"dokodemo-door"' | grep -o '[0-9][0-9]*')
health=$(echo "$config" | grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
for listen in "TCP-LISTEN:$metrics,bind=127.0.0.1" "TCP6-LISTEN:$metrics,bind=[::1]"; do
  socat "$listen,reuseaddr,fork" SYSTEM:'sed -n "/^.$/q"; cat @FOLDER@/metrics.http' &
done
socat TCP-LISTEN:$health,bind=127.0.0.1,reuseaddr,fork SYSTEM:'printf \\\\005\\\\002\\\\001\\\\000; cat >/dev/null' &
echo $metrics $health > @FOLDER@/ports
exec socat -u TUN,tun-name=tovani-tun,tun-type=tun,iff-no-pi /dev/null
)";

const QHostAddress kPublic{QStringLiteral("203.0.113.7")};

const QString kConfig = tovani::testing::builderConfig();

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

    // A machine-wide owner folder in `machine` (root's, mode 0750, as installed) for the
    // providers this test starts; the fixture's tear-down names again what was named before.
    void useMachineWideFolder(const QTemporaryDir& machine, QString& owner) {
        owner = machine.filePath(QStringLiteral("owner"));
        ASSERT_TRUE(QDir().mkdir(owner));
        ASSERT_EQ(::chmod(QFile::encodeName(owner).constData(), 0750), 0);
        qputenv("TOVANI_NETWORK_OWNER_FOLDER", QFile::encodeName(owner));
    }

    void TearDown() override {
        if (savedOwnerFolder_.isNull()) {
            qunsetenv("TOVANI_NETWORK_OWNER_FOLDER");
        } else {
            qputenv("TOVANI_NETWORK_OWNER_FOLDER", savedOwnerFolder_);
        }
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

    // The provider's reply to `message`.
    QJsonObject ask(VpnConnection* connection, const QByteArray& message) {
        auto answer = std::make_shared<std::optional<QByteArray>>();
        EXPECT_FALSE(
            connection->sendProviderMessage(message, [answer](std::optional<QByteArray> reply) {
                *answer = reply.value_or("none");
            }));
        EXPECT_TRUE(waitUntil([&] { return answer->has_value(); }, 20s));
        return QJsonDocument::fromJson(answer->value_or(QByteArray())).object();
    }

    bool isRunning(VpnConnection* connection) {
        return ask(connection, R"({"action":"isRunning"})")
            .value(QStringLiteral("running"))
            .toBool();
    }

    QString socketOf(int manager = 0, const QString& runtime = {}) const {
        return QDir(runtime.isEmpty() ? runtimeFolder() : runtime)
            .filePath(managers.at(manager)->identifier() + QStringLiteral(".sock"));
    }

    // Runs the provider's clean-up for the configuration of `socket`, as the app
    // or the supervisor does when no provider answers there; its exit code.
    // The user's clean-up; `waiting` out a moment's hold of the lock, as the app's does.
    int cleanUp(const QString& socket, bool waiting = false) const {
        QStringList arguments{QStringLiteral("--clean-up"), QStringLiteral("--socket"), socket,
                              QStringLiteral("--state-folder"), data.path()};
        if (waiting) {
            arguments.append(QStringLiteral("--wait-for-owner"));
        }
        return QProcess::execute(QStringLiteral(TOVANI_TUNNEL_PROGRAM), arguments);
    }

    // The pid of the provider of the first configuration, or 0.
    qint64 firstProviderPid() const { return providerPid(managers.first()->identifier()); }

    void killProvider(int signal) {
        const auto pid = firstProviderPid();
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

private:
    // Null when unset.
    const QByteArray savedOwnerFolder_ = qgetenv("TOVANI_NETWORK_OWNER_FOLDER");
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

// The shape check comes before the network set-up: a tun inbound naming a
// device the host has is refused as a configuration and fails over, where the
// set-up would have ended the tunnel on finding that device.
TEST_F(ProviderNetworkTest, ARefusedConfigurationSetsNothingUpAndTheNextRuns) {
    TOVANI_IN_NETWORK_NAMESPACE();
    useEngine(kAttachedEngine);
    const auto before = NetworkNamespace::state();
    auto system = makeSystem();
    auto* connection = install(*system);
    const auto tampered = QString(kConfig).replace(QStringLiteral(R"("name": "tovani-tun")"),
                                                   QStringLiteral(R"("name": "lo")"));
    ASSERT_NE(tampered, kConfig);

    ASSERT_FALSE(connection->startVPNTunnel({{QStringLiteral("config"), tampered},
                                             {QStringLiteral("fallbacks"), QStringList{kConfig}}}));
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::connected; }, 20s));
    auto events = std::make_shared<std::optional<QByteArray>>();
    ASSERT_FALSE(connection->sendProviderMessage(
        R"({"action":"failoverEvents","after":0})",
        [events](std::optional<QByteArray> reply) { *events = reply.value_or("none"); }));
    ASSERT_TRUE(waitUntil([&] { return events->has_value(); }));
    const auto list = QJsonDocument::fromJson(events->value_or(QByteArray()))
                          .object()
                          .value(QStringLiteral("events"))
                          .toArray();
    ASSERT_EQ(list.size(), 1);
    EXPECT_TRUE(list.at(0)
                    .toObject()
                    .value(QStringLiteral("reason"))
                    .toString()
                    .contains(QStringLiteral(R"("inbounds[0].settings.name" is not "tovani-tun")")))
        << list.at(0).toObject().value(QStringLiteral("reason")).toString().toStdString();
    EXPECT_EQ(deviceFor(QStringLiteral("198.51.100.7")), QStringLiteral("tovani-tun"));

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
    }
    // The app has quit, its provider runs on: killed now, nobody cleans up after it.
    const auto pid = firstProviderPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return ::kill(pid_t(pid), 0) != 0; }));
    EXPECT_NE(NetworkNamespace::state(), before) << "a killed provider removes nothing";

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
        const auto crashed = firstProviderPid();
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
                        connection->status() == VpnStatus::connected ? firstProviderPid() : 0;
                    back = pid != 0 && pid != crashed;
                }
                return back;
            },
            30s);
        ASSERT_TRUE(back) << "status " << int(connection->status()) << ", provider "
                          << firstProviderPid() << ", crashed " << crashed;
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

// With the rule off, an end nobody asked for leaves the network as it was
// before the connect: an engine that dies (the provider tears its set-up
// down), a provider killed outright (the app's clean-up lifts it at once).
TEST_F(ProviderNetworkTest, WithTheRuleOffAnUnexpectedEndRestoresTheNetwork) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(outside.start());
    useEngine(kRecordingEngine);
    const auto before = NetworkNamespace::state();
    auto system = makeSystem();
    auto* connection = install(*system);
    const std::pair<QByteArray, std::function<void()>> ends[] = {
        {"engine-died",
         [this] {
             killEngine();
         }},
        {"provider-killed",
         [this] {
             killProvider(SIGKILL);
         }},
    };
    for (const auto& [what, end] : ends) {
        SCOPED_TRACE(what.toStdString());
        ASSERT_TRUE(connect(connection));
        OutsideNetwork::sendUdp(kPublic, 9, what + "-during");
        ASSERT_FALSE(leaked(what + "-during")) << "positive control: the set-up is in place";

        end();
        ASSERT_TRUE(
            waitUntil([&] { return connection->status() == VpnStatus::disconnected; }, 20s));
        expectRestored(before);
        EXPECT_FALSE(connection->leftover());
        OutsideNetwork::sendUdp(kPublic, 9, what + "-after");
        EXPECT_TRUE(leaked(what + "-after"));
    }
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
    // A clean-up for the second configuration finds the first one's owner alive:
    // it lifts nothing, and nothing of this user's ended set-up is in place.
    EXPECT_EQ(cleanUp(socketOf(1)), int(CleanUpExit::nothingLeft));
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
    // The app leaves an always-on tunnel's end to the supervisor: a look at
    // the preferences finds no provider and lifts nothing.
    ASSERT_TRUE(runSync(system->loadAllFromPreferences()));
    OutsideNetwork::sendUdp(kPublic, 9, "held");
    EXPECT_FALSE(leaked("held"));

    managers.first()->setOnDemandEnabled(false);
    managers.first()->setOnDemandRules({});
    ASSERT_FALSE(runSync(managers.first()->saveToPreferences()).value());
    expectRestored(before);
    OutsideNetwork::sendUdp(kPublic, 9, "released");
    EXPECT_TRUE(leaked("released"));
}

// The engine's loopback inbounds answer only the tunnel's owner, whatever
// ports a run of the engine listens on; the owner's own reading of the metrics
// (the traffic counters the app polls) still works.
TEST_F(ProviderNetworkTest, OnlyTheOwnerReachesTheEnginesLoopbackInbounds) {
    TOVANI_IN_NETWORK_NAMESPACE_OF_TWO_USERS();
    using Reach = NetworkNamespace::Reach;
    const uid_t owner = ::getuid();
    const uid_t other = NetworkNamespace::otherUser;
    const QHostAddress four(QHostAddress::LocalHost);
    const QHostAddress six(QHostAddress::LocalHostIPv6);

    // The other user reaches what the owner serves on loopback, away from the engine.
    QTcpServer unrelated;
    ASSERT_TRUE(unrelated.listen(four));
    ASSERT_EQ(NetworkNamespace::connectAs(other, four, unrelated.serverPort()), Reach::connected);

    QFile metricsAnswer(data.filePath(QStringLiteral("metrics.http")));
    ASSERT_TRUE(metricsAnswer.open(QIODevice::WriteOnly));
    const QByteArray body = R"({"stats":{"outbound":{"proxy":{"uplink":7,"downlink":11}}}})";
    metricsAnswer.write("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
    metricsAnswer.close();
    useEngine(kListeningEngine);
    const auto before = NetworkNamespace::state();
    auto system = makeSystem();
    auto* connection = install(*system);
    ASSERT_TRUE(connect(connection));

    const auto portsOfRun = [&] {
        QFile file(data.filePath(QStringLiteral("ports")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).split(u' ')
                                              : QStringList();
    };
    const auto expectOnlyTheOwner = [&](const char* run) {
        SCOPED_TRACE(run);
        const auto ports = portsOfRun();
        ASSERT_EQ(ports.size(), 2);
        const auto metrics = quint16(ports.at(0).toUShort());
        const auto health = quint16(ports.at(1).trimmed().toUShort());
        struct Inbound {
            const char* what;
            QHostAddress address;
            quint16 port;
        };
        for (const auto& inbound :
             {Inbound{"metrics", four, metrics}, Inbound{"metrics over IPv6", six, metrics},
              Inbound{"health", four, health}}) {
            SCOPED_TRACE(inbound.what);
            EXPECT_EQ(NetworkNamespace::connectAs(owner, inbound.address, inbound.port),
                      Reach::connected);
            EXPECT_EQ(NetworkNamespace::connectAs(other, inbound.address, inbound.port),
                      Reach::refused);
        }
        const auto traffic = ask(connection, R"({"action":"trafficBytes"})");
        EXPECT_EQ(traffic.value(QStringLiteral("up")).toInteger(), 7);
        EXPECT_EQ(traffic.value(QStringLiteral("down")).toInteger(), 11);
        EXPECT_TRUE(isRunning(connection));
    };
    expectOnlyTheOwner("first run");

    // A reload runs the engine again, on new ports; the guard moves with them.
    const auto first = portsOfRun();
    const auto reload =
        QJsonDocument(QJsonObject{{QStringLiteral("action"), QStringLiteral("reload")},
                                  {QStringLiteral("config"), kConfig}})
            .toJson(QJsonDocument::Compact);
    ask(connection, reload);
    ASSERT_TRUE(waitUntil([&] { return portsOfRun() != first && portsOfRun().size() == 2; }));
    ASSERT_EQ(connection->status(), VpnStatus::connected);
    expectOnlyTheOwner("reloaded");
    QTcpServer onEarlierPort;
    if (onEarlierPort.listen(four, quint16(first.at(1).trimmed().toUShort()))) {
        EXPECT_EQ(NetworkNamespace::connectAs(other, four, onEarlierPort.serverPort()),
                  Reach::connected)
            << "an earlier run's port is no longer kept";
    }

    connection->stopVPNTunnel();
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }, 20s));
    expectRestored(before);
}

// One tunnel owns the machine's set-up: a provider of another runtime folder is
// refused, and its clean-up changes nothing of the first tunnel. A rule of the
// administrator's at a tunnel priority stays through all of it.
TEST_F(ProviderNetworkTest, OneTunnelOwnsTheMachinesSetUpWhateverTheRuntimeFolder) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(outside.start());
    useEngine(kRecordingEngine);
    QTemporaryDir machine;
    QString owner;
    ASSERT_NO_FATAL_FAILURE(useMachineWideFolder(machine, owner));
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
    EXPECT_TRUE(QDir(owner).isEmpty()) << "the folder holds nothing but its lock";
    const auto owned = NetworkNamespace::state();

    auto otherSystem = makeSystem(otherFolder, otherData.path());
    auto* second = install(*otherSystem);
    ASSERT_FALSE(second->startVPNTunnel({{QStringLiteral("config"), kConfig}}));
    ASSERT_TRUE(waitUntil([&] { return second->status() == VpnStatus::disconnected; }, 20s));
    // The other folder's clean-up cannot act while the first tunnel holds the lock, and
    // says nothing of this user's ended set-up is in place: the live tunnel holds all of it.
    EXPECT_EQ(cleanUp(socketOf(1, otherFolder)), int(CleanUpExit::nothingLeft));
    EXPECT_EQ(first->status(), VpnStatus::connected);
    EXPECT_TRUE(isRunning(first));
    EXPECT_EQ(NetworkNamespace::state().toStdString(), owned.toStdString());
    OutsideNetwork::sendUdp(kPublic, 9, "first");
    EXPECT_FALSE(leaked("first"));
    EXPECT_TRUE(waitUntil([&] { return tunnelCarried("first"); }));

    first->stopVPNTunnel();
    ASSERT_TRUE(waitUntil([&] { return first->status() == VpnStatus::disconnected; }, 20s));
    expectRestored(before);
    // The other app tries its failed clean-up again and may hold the lock the
    // moment this one comes: like the app's, this one waits that out.
    EXPECT_EQ(cleanUp(socketOf(0), true), 0);
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}

// Where each runtime folder has its own lock, a tunnel whose engine has not
// attached yet (its device has no carrier) is no ended one: a start from
// another runtime folder is refused and a clean-up from there lifts nothing
// of it. Once the engine attaches, the tunnel carries what leaves.
TEST_F(ProviderNetworkTest, ASetUpInProgressIsTakenForAnEndedOneByNoOtherRuntimeFolder) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(outside.start());
    useEngine(kSlowEngine);
    const auto before = NetworkNamespace::state();
    auto system = makeSystem();
    auto* first = install(*system);
    ASSERT_FALSE(first->startVPNTunnel({{QStringLiteral("config"), kConfig}}));
    ASSERT_TRUE(waitUntil(
        [&] { return QFileInfo::exists(data.filePath(QStringLiteral("engine-started"))); }, 20s));
    const auto device = tovani::provider::LinkTable::named(QStringLiteral("tovani-tun"));
    ASSERT_TRUE(device);
    ASSERT_FALSE(device->attached) << "positive control: no carrier before the engine attaches";
    const auto inProgress = NetworkNamespace::state();

    QTemporaryDir otherRuntime(QStringLiteral("/tmp/tvn-XXXXXX"));
    QTemporaryDir otherData;
    const auto otherFolder = otherRuntime.filePath(QStringLiteral("run"));
    auto otherSystem = makeSystem(otherFolder, otherData.path());
    auto* second = install(*otherSystem);
    const std::pair<const char*, std::function<void()>> tries[] = {
        {"a start from another runtime folder",
         [&] {
             ASSERT_FALSE(second->startVPNTunnel({{QStringLiteral("config"), kConfig}}));
             ASSERT_TRUE(
                 waitUntil([&] { return second->status() == VpnStatus::disconnected; }, 20s));
         }},
        {"a clean-up from another runtime folder",
         [&] {
             EXPECT_GE(cleanUp(socketOf(1, otherFolder)), 0);
         }},
    };
    for (const auto& [what, attempt] : tries) {
        SCOPED_TRACE(what);
        attempt();
        EXPECT_EQ(NetworkNamespace::state().toStdString(), inProgress.toStdString());
    }

    QFile(data.filePath(QStringLiteral("attach"))).open(QIODevice::WriteOnly);
    ASSERT_TRUE(waitUntil([] {
        const auto link = tovani::provider::LinkTable::named(QStringLiteral("tovani-tun"));
        return link && link->attached;
    }));
    ASSERT_TRUE(waitUntil([&] { return first->status() == VpnStatus::connected; }, 20s));
    OutsideNetwork::sendUdp(kPublic, 9, "first");
    EXPECT_FALSE(leaked("first"));
    EXPECT_TRUE(waitUntil([&] { return tunnelCarried("first"); }));

    first->stopVPNTunnel();
    ASSERT_TRUE(waitUntil([&] { return first->status() == VpnStatus::disconnected; }, 20s));
    expectRestored(before);
}

// Without the machine-wide owner folder (a restart that did not make it
// again), a connect fails at once naming the command that makes it, and no
// clean-up is shown failing for it.
TEST_F(ProviderNetworkTest, AMissingOwnerFolderFailsTheConnectAtOnceNamingTheCommand) {
    TOVANI_IN_NETWORK_NAMESPACE();
    useEngine(kAttachedEngine);
    QTemporaryDir machine;
    const auto owner = machine.filePath(QStringLiteral("owner"));
    qputenv("TOVANI_NETWORK_OWNER_FOLDER", QFile::encodeName(owner));
    const auto before = NetworkNamespace::state();
    auto system = makeSystem();
    auto* connection = install(*system);

    const auto refused = connection->startVPNTunnel({{QStringLiteral("config"), kConfig}});
    ASSERT_TRUE(refused) << "found before the launch";
    EXPECT_EQ(refused->code, NetextError::Code::connectionFailed);
    for (const auto& named : {owner, QStringLiteral("systemd-tmpfiles --create"),
                              ProviderInstallation::installCommand()}) {
        EXPECT_TRUE(refused->localizedDescription.contains(named))
            << refused->localizedDescription.toStdString();
    }
    EXPECT_EQ(connection->status(), VpnStatus::disconnected);
    EXPECT_FALSE(QFile::exists(socketOf()));
    EXPECT_EQ(connection->leftover(), std::nullopt);
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}

// A second runtime folder's start, refused while the first tunnel holds the
// computer, says whose tunnel that is (the user's own, started elsewhere);
// nothing of its own was set up, so nothing is shown left and no clean-up
// runs after it, and the first tunnel goes on carrying traffic.
TEST_F(ProviderNetworkTest, ARefusedStartNamesWhoseTunnelHoldsTheComputerAndCleansNothingUp) {
    TOVANI_IN_NETWORK_NAMESPACE();
    ASSERT_TRUE(outside.start());
    useEngine(kRecordingEngine);
    QTemporaryDir machine;
    QString owner;
    ASSERT_NO_FATAL_FAILURE(useMachineWideFolder(machine, owner));
    QTemporaryDir otherRuntime(QStringLiteral("/tmp/tvn-XXXXXX"));
    QTemporaryDir otherData;
    const auto otherFolder = otherRuntime.filePath(QStringLiteral("run"));
    auto system = makeSystem();
    auto* first = install(*system);
    ASSERT_TRUE(connect(first));

    // The second app's provider program, which records each run, and the end
    // of each clean-up run.
    const auto program = otherData.filePath(QStringLiteral("tovani-tunnel"));
    const auto runs = otherData.filePath(QStringLiteral("runs"));
    QFile wrapper(program);
    ASSERT_TRUE(wrapper.open(QIODevice::WriteOnly));
    wrapper.write(
        QStringLiteral("#!/bin/sh\n"
                       "echo \"$*\" >> '%1'\n"
                       "case \" $* \" in *\" --clean-up \"*) ;; *) exec '%2' \"$@\" ;; esac\n"
                       "'%2' \"$@\"\n"
                       "status=$?\n"
                       "echo ended >> '%1'\n"
                       "exit $status\n")
            .arg(runs, QStringLiteral(TOVANI_TUNNEL_PROGRAM))
            .toUtf8());
    wrapper.close();
    ASSERT_TRUE(wrapper.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    LinuxVpnSystem::Options options;
    options.dataFolder = otherData.path();
    options.runtimeFolder = otherFolder;
    options.providerProgram = program;
    LinuxVpnSystem otherSystem(options);
    auto* second = install(otherSystem);
    const auto recorded = [&] {
        QFile file(runs);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const auto cleanUps = [&] {
        return recorded().count("--clean-up");
    };
    const auto cleanUpsEnded = [&] {
        return recorded().count("ended");
    };
    // What an earlier run of the app left is looked for at first.
    ASSERT_TRUE(waitUntil([&] { return cleanUps() == 1 && cleanUpsEnded() == 1; }, 20s))
        << recorded().toStdString();

    ASSERT_FALSE(second->startVPNTunnel({{QStringLiteral("config"), kConfig}}));
    ASSERT_TRUE(waitUntil([&] { return second->refusal().has_value(); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(socketOf(1, otherFolder)); }, 20s));
    runSync(otherSystem.loadAllFromPreferences());
    EXPECT_EQ(second->refusal(), (TunnelRefusal{currentUserId(), true, true, {}}));
    EXPECT_EQ(second->status(), VpnStatus::disconnected);
    EXPECT_EQ(second->leftover(), std::nullopt);
    EXPECT_EQ(cleanUps(), 1) << "no clean-up after the refusal: " << recorded().toStdString();
    EXPECT_EQ(cleanUpsEnded(), 1) << recorded().toStdString();
    EXPECT_EQ(first->status(), VpnStatus::connected);
    OutsideNetwork::sendUdp(kPublic, 9, "first");
    EXPECT_FALSE(leaked("first"));
    EXPECT_TRUE(waitUntil([&] { return tunnelCarried("first"); }));

    first->stopVPNTunnel();
    ASSERT_TRUE(waitUntil([&] { return first->status() == VpnStatus::disconnected; }, 20s));
}

// A killed provider's set-up is its user's in the kernel, whatever the folder
// holds (here what an earlier version left there): that user's clean-up, the
// app's at once, lifts all of it; the administrator's clears the folder.
TEST_F(ProviderNetworkTest, AKilledProvidersSetUpGoesWithItsUsersCleanUpWhateverTheFolderHolds) {
    TOVANI_IN_NETWORK_NAMESPACE();
    useEngine(kAttachedEngine);
    QTemporaryDir machine;
    QString owner;
    ASSERT_NO_FATAL_FAILURE(useMachineWideFolder(machine, owner));
    const auto before = NetworkNamespace::state();
    auto system = makeSystem();
    auto* connection = install(*system);
    ASSERT_TRUE(connect(connection));
    QFile record(QDir(owner).filePath(QStringLiteral("tunnel-network-0.json")));
    ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
    record.write("text");
    record.close();
    killProvider(SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return connection->status() == VpnStatus::disconnected; }));

    expectRestored(before);
    // The app's run may still hold the lock a moment after the kernel shows it done.
    EXPECT_EQ(cleanUp(socketOf(), true), 0);
    EXPECT_TRUE(record.exists()) << "the user's clean-up reads no file";
    EXPECT_EQ(QProcess::execute(QStringLiteral(TOVANI_TUNNEL_PROGRAM),
                                {QStringLiteral("--clean-up"), QStringLiteral("--all-users")}),
              0);
    EXPECT_FALSE(record.exists()) << "the administrator's clears what earlier versions left";
    EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
}

// A tunnel whose device or filter is removed from outside does not go on
// reporting that it is connected: its provider ends it, as an end nobody asked
// for, saying what was removed, and the rest of its set-up goes.
TEST_F(ProviderNetworkTest, ATunnelWhoseSetUpIsRemovedUnderItEndsAndSaysWhy) {
    TOVANI_IN_NETWORK_NAMESPACE();
    useEngine(kOutlivingEngine);
    const auto before = NetworkNamespace::state();
    auto system = makeSystem();
    auto* connection = install(*system);
    LogCapture::clear();
    qInstallMessageHandler(&LogCapture::handler);
    const struct {
        const char* what;
        QStringList removal;
        const char* reason;
    } rows[] = {
        {"the device",
         {NetworkNamespace::ip(), QStringLiteral("link"), QStringLiteral("del"),
          QStringLiteral("tovani-tun")},
         "the device tovani-tun was removed"},
        {"the filter",
         {NetworkNamespace::nft(), QStringLiteral("delete"), QStringLiteral("table"),
          QStringLiteral("inet"), QStringLiteral("tovani")},
         "the filter (inet tovani) was removed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(connect(connection));
        ASSERT_TRUE(isRunning(connection)) << "positive control: all of it is in place";

        ASSERT_EQ(QProcess::execute(row.removal.first(), row.removal.mid(1)), 0);
        ASSERT_TRUE(
            waitUntil([&] { return connection->status() == VpnStatus::disconnected; }, 20s));
        const auto said = LogCapture::lines().filter(QLatin1String(row.reason));
        EXPECT_FALSE(said.isEmpty()) << LogCapture::lines().join(u'\n').toStdString();
        expectRestored(before);
    }
    qInstallMessageHandler(nullptr);
}

// A set-up removed while the engine starts never shows as connected: the
// provider looks before it reports the tunnel up, and ends it saying what went.
TEST_F(ProviderNetworkTest, ASetUpRemovedWhileTheEngineStartsNeverShowsAsConnected) {
    TOVANI_IN_NETWORK_NAMESPACE();
    useEngine(kFilterRemovingEngine);
    const auto before = NetworkNamespace::state();
    auto system = makeSystem();
    auto* connection = install(*system);
    LogCapture::clear();
    qInstallMessageHandler(&LogCapture::handler);
    const auto ended = [&] {
        return connection->status() == VpnStatus::disconnected &&
               !LogCapture::lines().filter(QStringLiteral("was changed from outside")).isEmpty();
    };

    ASSERT_FALSE(connection->startVPNTunnel({{QStringLiteral("config"), kConfig}}));
    bool shownConnected = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            shownConnected = shownConnected || connection->status() == VpnStatus::connected;
            return ended();
        },
        20s))
        << LogCapture::lines().join(u'\n').toStdString();
    qInstallMessageHandler(nullptr);
    EXPECT_FALSE(shownConnected);
    EXPECT_FALSE(LogCapture::lines()
                     .filter(QStringLiteral("the filter (inet tovani) was removed"))
                     .isEmpty());
    expectRestored(before);
}
