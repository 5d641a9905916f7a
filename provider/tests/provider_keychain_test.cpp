#include <gtest/gtest.h>

#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/netext/vpn_status.h"
#include "platform/netext/wire/provider_channel.h"
#include "platform/netext/wire/provider_frames.h"
#include "testsupport/private_session_bus.h"
#include "testsupport/run_sync.h"
#include "testsupport/silent_secret_service_process.h"

using namespace std::chrono_literals;
using tovani::platform::ProviderChannel;
using tovani::platform::VpnStatus;
using tovani::testing::waitUntil;
namespace frames = tovani::platform::provider_frames;

// The provider program, its secret service silent: the tunnel comes up at once,
// and the log says why nothing was kept for a restart.
TEST(ProviderKeychain, ATunnelComesUpWhileTheSecretServiceIsSilent) {
    if (!tovani::testing::isPrivateBusCopy()) {
        tovani::testing::rerunOnPrivateSessionBus(100s);
        return;
    }
    tovani::testing::SilentSecretServiceProcess service;
    service.start();
    QTemporaryDir runtime(QStringLiteral("/tmp/tvn-XXXXXX"));
    QTemporaryDir state;
    ASSERT_TRUE(runtime.isValid() && state.isValid());
    const QString socketPath = runtime.filePath(QStringLiteral("t.sock"));

    QProcess provider;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOVANI_ENGINE"), QStringLiteral("simulate"));
    provider.setProcessEnvironment(environment);
    provider.setProcessChannelMode(QProcess::MergedChannels);
    provider.start(
        QStringLiteral(TOVANI_TUNNEL_PROGRAM),
        {QStringLiteral("--socket"), socketPath, QStringLiteral("--state-folder"), state.path()});
    QString output;
    QObject::connect(&provider, &QProcess::readyRead,
                     [&] { output += QString::fromLocal8Bit(provider.readAll()); });

    auto* socket = new QLocalSocket;
    ASSERT_TRUE(waitUntil([&] {
        if (socket->state() == QLocalSocket::UnconnectedState) {
            socket->connectToServer(socketPath);
        }
        return socket->waitForConnected(100);
    }));
    ProviderChannel channel(socket);
    int status = 0;
    QObject::connect(&channel, &ProviderChannel::frameReceived, [&](const QJsonObject& frame) {
        if (frame.value(frames::type) == frames::state) {
            status = frame.value(frames::status).toInt();
        }
    });
    ASSERT_TRUE(channel.send(
        {{frames::type, frames::start},
         {frames::options, QJsonObject{{QStringLiteral("config"), QStringLiteral("{}")}}}}));

    // Well before the keychain gives up on the service.
    EXPECT_TRUE(waitUntil([&] { return status == int(VpnStatus::connected); }, 5s));
    EXPECT_FALSE(output.contains(QStringLiteral("was not kept")));
    EXPECT_TRUE(waitUntil([&] { return output.contains(QStringLiteral("was not kept")); }, 40s))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("no secret service answered")))
        << output.toStdString();
    EXPECT_EQ(status, int(VpnStatus::connected));

    channel.send({{frames::type, frames::stop}});
    EXPECT_TRUE(waitUntil([&] { return provider.state() == QProcess::NotRunning; }, 10s));
    EXPECT_EQ(provider.exitCode(), 0);
}
