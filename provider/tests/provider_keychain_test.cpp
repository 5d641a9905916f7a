#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <utility>

#include "platform/keychain/system_keychain.h"
#include "platform/netext/vpn_status.h"
#include "platform/netext/wire/provider_channel.h"
#include "platform/netext/wire/provider_frames.h"
#include "platform/tests/keychain_test_support.h"
#include "testsupport/private_session_bus.h"
#include "testsupport/rerun_test.h"
#include "testsupport/run_sync.h"
#include "testsupport/silent_secret_service_process.h"
#include "tunnel-shared/running_state_items.h"

using namespace std::chrono_literals;
using tovani::platform::ProviderChannel;
using tovani::platform::systemKeychain;
using tovani::platform::VpnStatus;
using tovani::testing::waitUntil;
using tovani::tunnel_shared::RunningStateItems;
namespace keychain_status = tovani::platform::keychain_status;
namespace frames = tovani::platform::provider_frames;

namespace {

// The provider program with the simulated engine, listening in a folder of
// its own, and a client that follows the status it tells.
struct ProviderProgram {
    ProviderProgram() {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOVANI_ENGINE"), QStringLiteral("simulate"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&process, &QProcess::readyRead,
                         [this] { output += QString::fromLocal8Bit(process.readAll()); });
    }

    // Starts the program, connects to it and asks it to run a tunnel; false
    // when any of it fails.
    bool startTunnel() {
        if (!runtime.isValid() || !state.isValid()) {
            return false;
        }
        const QString socketPath = runtime.filePath(tunnel + QStringLiteral(".sock"));
        process.start(QStringLiteral(TOVANI_TUNNEL_PROGRAM),
                      {QStringLiteral("--socket"), socketPath, QStringLiteral("--state-folder"),
                       state.path()});
        auto* socket = new QLocalSocket;
        const bool connected = waitUntil([&] {
            if (socket->state() == QLocalSocket::UnconnectedState) {
                socket->connectToServer(socketPath);
            }
            return socket->waitForConnected(100);
        });
        channel = std::make_unique<ProviderChannel>(socket);
        QObject::connect(channel.get(), &ProviderChannel::frameReceived,
                         [this](const QJsonObject& frame) {
                             if (frame.value(frames::type) == frames::state) {
                                 status = frame.value(frames::status).toInt();
                             }
                         });
        return connected && channel->send({{frames::type, frames::start},
                                           {frames::options, QJsonObject{{QStringLiteral("config"),
                                                                          QStringLiteral("{}")}}}});
    }

    void stopTunnel() { channel->send({{frames::type, frames::stop}}); }

    bool exits(std::chrono::milliseconds within) {
        return waitUntil([&] { return process.state() == QProcess::NotRunning; }, within);
    }

    // The VPN configuration its socket is named after.
    const QString tunnel = QStringLiteral("t");
    QTemporaryDir runtime{QStringLiteral("/tmp/tvn-XXXXXX")};
    QTemporaryDir state;
    QProcess process;
    std::unique_ptr<ProviderChannel> channel;
    int status = 0;
    QString output;
};

// Stops a process until thawed or destroyed.
class Frozen {
public:
    explicit Frozen(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~Frozen() { thaw(); }
    void thaw() {
        if (pid_ > 0) {
            ::kill(std::exchange(pid_, 0), SIGCONT);
        }
    }

private:
    pid_t pid_;
};

} // namespace

// The provider program, its secret service silent: the tunnel comes up at once,
// and the log says why nothing was kept for a restart.
TEST(ProviderKeychain, ATunnelComesUpWhileTheSecretServiceIsSilent) {
    if (!tovani::testing::isPrivateBusCopy()) {
        tovani::testing::rerunOnPrivateSessionBus(100s);
        return;
    }
    tovani::testing::SilentSecretServiceProcess service;
    service.start();
    ProviderProgram provider;
    ASSERT_TRUE(provider.startTunnel());

    // Well before the keychain gives up on the service.
    EXPECT_TRUE(waitUntil([&] { return provider.status == int(VpnStatus::connected); }, 5s));
    EXPECT_FALSE(provider.output.contains(QStringLiteral("was not kept")));
    EXPECT_TRUE(
        waitUntil([&] { return provider.output.contains(QStringLiteral("was not kept")); }, 40s))
        << provider.output.toStdString();
    EXPECT_TRUE(provider.output.contains(QStringLiteral("no secret service answered")))
        << provider.output.toStdString();
    EXPECT_EQ(provider.status, int(VpnStatus::connected));

    provider.stopTunnel();
    EXPECT_TRUE(provider.exits(10s));
    EXPECT_EQ(provider.process.exitCode(), 0);
}

// The provider program over the real secret service, which freezes as a stop
// comes: the client hears the end well inside the app's 10 s stop deadline,
// and the process stays until the keychain answers the removal of what it
// kept, which is then gone.
TEST(ProviderKeychain, AStopEndsInTimeAndTheProgramLeavesWithTheKeptStateGone) {
    if (!tovani::testing::secretServiceTestsEnabled()) {
        GTEST_SKIP() << tovani::testing::kSecretServiceSkipMessage;
    }
    // It freezes the keyring: one of its own.
    if (!tovani::testing::isPrivateKeyringCopy()) {
        tovani::testing::rerunInPrivateKeyring();
        return;
    }
    const auto keyring = QDBusConnection::sessionBus().interface()->servicePid(
        QStringLiteral("org.freedesktop.secrets"));
    ASSERT_TRUE(keyring.isValid() && keyring.value() > 0);
    ProviderProgram provider;
    auto& keychain = systemKeychain();
    const RunningStateItems items(keychain);
    const auto kept = [&] {
        return keychain.copyMatching(items.query(provider.tunnel), nullptr);
    };
    ASSERT_TRUE(provider.startTunnel());
    ASSERT_TRUE(waitUntil([&] { return provider.status == int(VpnStatus::connected); }));
    ASSERT_TRUE(waitUntil([&] { return kept() == keychain_status::success; }));

    Frozen frozen(pid_t(keyring.value()));
    QElapsedTimer stopping;
    stopping.start();
    provider.stopTunnel();
    ASSERT_TRUE(waitUntil([&] { return provider.status == int(VpnStatus::disconnected); }))
        << provider.output.toStdString();
    EXPECT_LT(stopping.elapsed(), 10'000) << "the app kills a provider that takes longer";
    EXPECT_TRUE(waitUntil([&] { return provider.output.contains(QStringLiteral("leaves once")); }))
        << provider.output.toStdString();
    EXPECT_EQ(provider.process.state(), QProcess::Running) << "the removal still waits";

    frozen.thaw();
    EXPECT_TRUE(provider.exits(20s)) << provider.output.toStdString();
    EXPECT_EQ(provider.process.exitCode(), 0);
    EXPECT_EQ(kept(), keychain_status::itemNotFound) << provider.output.toStdString();
}
