#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <csignal>

#include "app-core/tests/engine_sandbox.h"
#include "testsupport/network_namespace.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::app_core::Phase;
using tovani::app_core::testing::EngineSandbox;
using tovani::platform::VpnStatus;
using tovani::testing::NetworkNamespace;
using tovani::testing::runSync;
using tovani::testing::waitUntil;

namespace {

// The far end, in a second network namespace joined to the test's by a veth
// pair: its end of the tunnel (packets arrive over UDP), and the probe
// endpoints of a development backend at an address reachable only through
// the tunnel.
const char* const kFarEnd = R"(#!/bin/sh
: > "$2/ready"
while ! ip link show far >/dev/null 2>&1; do sleep 0.05; done
ip link set lo up
ip address add 10.200.0.2/30 dev far
ip link set far up
ip address add 198.18.0.10/32 dev lo
"$1" --port 0 --port-file "$2/port" >/dev/null &
while [ ! -s "$2/port" ]; do sleep 0.05; done
socat TCP-LISTEN:80,bind=198.18.0.10,reuseaddr,fork TCP:127.0.0.1:$(cat "$2/port") &
exec socat UDP-DATAGRAM:10.200.0.1:7001,bind=10.200.0.2:7000 TUN:172.19.0.2/30,tun-name=tvn-far,tun-type=tun,iff-no-pi,iff-up
)";

// Engine stand-ins on the tunnel device: one forwards its packets to the far
// end, the other attaches and drops them. Both accept any login on the health inbound.
const char* const kForwardingEngine = R"(#!/bin/sh
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:'printf \\\\005\\\\002\\\\001\\\\000; cat >/dev/null' &
exec socat TUN,tun-name=tovani-tun,tun-type=tun,iff-no-pi UDP-DATAGRAM:10.200.0.2:7000,bind=10.200.0.1:7001
)";
const char* const kDroppingEngine = R"(#!/bin/sh
port=$(grep -o '"port":[0-9]*,"protocol":"socks"' | grep -o '[0-9][0-9]*')
socat TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork SYSTEM:'printf \\\\005\\\\002\\\\001\\\\000; cat >/dev/null' &
exec socat -u TUN,tun-name=tovani-tun,tun-type=tun,iff-no-pi /dev/null
)";

QString writeScript(const QTemporaryDir& folder, const QString& name, const char* text) {
    const auto path = folder.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(text);
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    return path;
}

bool ip(const QStringList& arguments) {
    return QProcess::execute(NetworkNamespace::ip(), arguments) == 0;
}

// Brings up the far end and the link to it; stays up for the test.
class FarEnd {
public:
    bool start() {
        const auto script = writeScript(folder, QStringLiteral("far-end"), kFarEnd);
        process.start(QStringLiteral("unshare"),
                      {QStringLiteral("-n"), QStringLiteral("/bin/sh"), script,
                       QStringLiteral(TOVANI_DEVBACKEND_PROGRAM), folder.path()});
        if (!process.waitForStarted()) {
            return false;
        }
        const auto pid = QString::number(process.processId());
        // The script runs once `unshare` has made the far end's namespace; the
        // veth's far side may go there only then.
        if (!waitUntil([&] { return QFile::exists(folder.filePath(QStringLiteral("ready"))); },
                       20s)) {
            return false;
        }
        return ip({QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("near"),
                   QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                   QStringLiteral("name"), QStringLiteral("far"), QStringLiteral("netns"), pid}) &&
               // No link-local address: its late address check would change the state compared.
               ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("near"),
                   QStringLiteral("addrgenmode"), QStringLiteral("none")}) &&
               ip({QStringLiteral("address"), QStringLiteral("add"),
                   QStringLiteral("10.200.0.1/30"), QStringLiteral("dev"),
                   QStringLiteral("near")}) &&
               ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("near"),
                   QStringLiteral("up")}) &&
               waitUntil(
                   [&] {
                       return QFile::exists(folder.filePath(QStringLiteral("port"))) &&
                              !NetworkNamespace::run({QStringLiteral("link"),
                                                      QStringLiteral("show"),
                                                      QStringLiteral("near")})
                                   .output.contains(QStringLiteral("NO-CARRIER"));
                   },
                   60s);
    }

    ~FarEnd() {
        process.kill();
        process.waitForFinished();
    }

    QTemporaryDir folder;
    QProcess process;
};

// The far end, the network as it was before, and the whole engine with its
// probes aimed at the far end; `connect` signs in and connects with `engine`
// carrying the tunnel, leaving the sandbox connected or not, as it went.
class Traffic {
public:
    bool start() {
        if (!farEnd.start()) {
            return false;
        }
        before = NetworkNamespace::state();
        sandbox =
            std::make_unique<EngineSandbox>(QStringLiteral(TOVANI_TUNNEL_PROGRAM), false, nullptr,
                                            QUrl(QStringLiteral("http://198.18.0.10")));
        return sandbox->isReady();
    }

    void connect(const char* engine) {
        qputenv("TOVANI_ENGINE", writeScript(folder, QStringLiteral("engine"), engine).toUtf8());
        ASSERT_TRUE(runSync(sandbox->model->bootstrap(), 20s));
        ASSERT_TRUE(sandbox->signIn(QStringLiteral("traffic@example.com")));
        ASSERT_TRUE(runSync(sandbox->model->connect(), 90s));
    }

    // The model's alert, for a connect that failed.
    std::string alert() const {
        const auto& alert = sandbox->model->alert();
        return alert ? alert->id().toStdString() : "no alert";
    }

    void expectNetworkRestored() {
        waitUntil([&] { return NetworkNamespace::state() == before; }, 20s);
        EXPECT_EQ(NetworkNamespace::state().toStdString(), before.toStdString());
    }

    FarEnd farEnd;
    QTemporaryDir folder;
    QString before;
    std::unique_ptr<EngineSandbox> sandbox;
};

} // namespace

TEST(TunnelTrafficTest, TheProbeTravelsTheTunnelToTheFarEnd) {
    TOVANI_IN_NETWORK_NAMESPACE();
    Traffic traffic;
    ASSERT_TRUE(traffic.start());
    traffic.connect(kForwardingEngine);
    auto& sandbox = *traffic.sandbox;

    EXPECT_EQ(sandbox.model->phase(), Phase::connected) << traffic.alert();
    EXPECT_EQ(sandbox.tunnel->status(), VpnStatus::connected);
    EXPECT_TRUE(runSync(sandbox.tunnel->isRunning()).value_or(false));

    ASSERT_TRUE(runSync(sandbox.model->disconnect(), 20s));
    EXPECT_TRUE(
        waitUntil([&] { return sandbox.tunnel->status() == VpnStatus::disconnected; }, 20s));
    traffic.expectNetworkRestored();
}

TEST(TunnelTrafficTest, ATunnelThatCarriesNothingIsNeverConnected) {
    TOVANI_IN_NETWORK_NAMESPACE();
    Traffic traffic;
    ASSERT_TRUE(traffic.start());
    traffic.connect(kDroppingEngine);
    auto& sandbox = *traffic.sandbox;

    // The probe failed through the tunnel: the connect fails over and ends failed.
    const auto events = sandbox.analytics->names();
    EXPECT_TRUE(events.contains(QStringLiteral("vpn_connect_failed")))
        << events.join(u',').toStdString();
    EXPECT_FALSE(events.contains(QStringLiteral("vpn_connect")));
    ASSERT_TRUE(sandbox.model->alert().has_value());
    EXPECT_TRUE(waitUntil(
        [&] {
            return sandbox.tunnel->status() == VpnStatus::disconnected &&
                   sandbox.model->phase() == Phase::disconnected;
        },
        20s));
    traffic.expectNetworkRestored();
}

// No supervisor brings the tunnel back: after the provider died under the
// rule, its filter alone holds, until "Always on" is turned off.
TEST(TunnelTrafficTest, AKeptFilterGoesWhenAlwaysOnIsTurnedOffWhileTheTunnelIsDown) {
    TOVANI_IN_NETWORK_NAMESPACE();
    Traffic traffic;
    ASSERT_TRUE(traffic.start());
    traffic.connect(kForwardingEngine);
    auto& sandbox = *traffic.sandbox;
    ASSERT_EQ(sandbox.model->phase(), Phase::connected) << traffic.alert();
    const auto loaded = runSync(sandbox.system->loadAllFromPreferences());
    ASSERT_TRUE(loaded && loaded->managers.size() == 1);
    ASSERT_TRUE(loaded->managers.first()->configuration().connectsOnDemand());

    const auto provider = sandbox.providerPid(loaded->managers.first()->identifier());
    ASSERT_GT(provider, 0);
    ASSERT_EQ(::kill(pid_t(provider), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return sandbox.model->phase() == Phase::disconnected; }, 20s));
    // The app leaves an always-on tunnel's end to the supervisor (none runs
    // here): a look at the preferences finds no provider and lifts nothing.
    ASSERT_TRUE(runSync(sandbox.system->loadAllFromPreferences()));
    EXPECT_TRUE(NetworkNamespace::state().contains(QStringLiteral("table inet tovani")))
        << NetworkNamespace::state().toStdString();

    ASSERT_TRUE(runSync(sandbox.model->setAlwaysOn(false), 1s));
    traffic.expectNetworkRestored();
}
