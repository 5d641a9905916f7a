#include "fuzz/fuzz_check.h"
#include "platform/netext/linux/linux_vpn_system.h"
#include "platform/netext/wire/provider_channel.h"
#include "platform/netext/wire/provider_frames.h"
#include "platform/netext/tunnel_provider_protocol.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QLocalServer>
#include <QPointer>
#include <QTemporaryDir>

using namespace tovani;
namespace frames = platform::provider_frames;

namespace {

constexpr int maxFrames = 16;
constexpr int maxRounds = 1000;

// The app's VPN layer attached to a stand-in provider of ours, which sends it whatever
// frames the input holds.
struct Harness {
    Harness() {
        platform::LinuxVpnSystem::Options options;
        options.dataFolder = data.path();
        options.runtimeFolder = runtime.path();
        options.providerProgram = QStringLiteral("/nonexistent/tovani-tunnel");
        options.clock = &clock;
        system = std::make_unique<platform::LinuxVpnSystem>(options);
        manager = system->makeManager();
        manager->setProtocolConfiguration(platform::TunnelProviderProtocol{
            QStringLiteral("app.tovani.Tovani.SystemTunnel"), QStringLiteral("Tovani"), {}, true});
        manager->setEnabled(true);
        // The provider must listen before the configuration is stored, or the app launches one.
        FUZZ_CHECK(server.listen(
            QDir(runtime.path()).filePath(manager->identifier() + QStringLiteral(".sock"))));
        QObject::connect(&server, &QLocalServer::newConnection, [this] { accept(); });
        const auto saved = testing::runSync(manager->saveToPreferences());
        FUZZ_CHECK(saved && !*saved);
        FUZZ_CHECK(pumpUntil([this] { return connection() && provider; }));
    }

    platform::VpnConnection* connection() const { return manager->connection(); }

    void accept() {
        provider = new platform::ProviderChannel(server.nextPendingConnection(), &server);
        QObject::connect(provider, &platform::ProviderChannel::frameReceived,
                         [this](const QJsonObject& frame) {
                             if (frame.value(frames::type) == frames::message) {
                                 pendingId = frame.value(frames::id);
                             }
                         });
        sendState(platform::VpnStatus::connected);
    }

    void sendState(platform::VpnStatus status) {
        provider->send({{frames::type, frames::state},
                        {frames::status, int(status)},
                        {frames::connectedDate, 1.7e12}});
    }

    template <typename Done> static bool pumpUntil(Done done) {
        for (int round = 0; round < maxRounds && !done(); ++round) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return done();
    }

    QTemporaryDir data;
    // Socket paths must stay short.
    QTemporaryDir runtime{QStringLiteral("/tmp/tvf-XXXXXX")};
    platform::VirtualClock clock;
    std::unique_ptr<platform::LinuxVpnSystem> system;
    std::shared_ptr<platform::TunnelProviderManager> manager;
    QLocalServer server;
    QPointer<platform::ProviderChannel> provider;
    QJsonValue pendingId;
};

struct Reply {
    int calls = 0;
    std::optional<QByteArray> bytes;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    fuzz::quietQtLog();
    return 0;
}

// Any frames from the provider (JSON objects, one per line) while a message waits for its
// answer: the app reads them without fault, the waiting message is answered exactly once,
// and the connection keeps working. A frame whose "id" is the text "pending" gets the
// waiting message's id, so that replies reach a handler.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    FUZZ_CHECK(harness.provider);
    harness.sendState(platform::VpnStatus::connected);
    FUZZ_CHECK(Harness::pumpUntil(
        [] { return harness.connection()->status() == platform::VpnStatus::connected; }));

    auto reply = std::make_shared<Reply>();
    harness.pendingId = QJsonValue(QJsonValue::Undefined);
    const auto refused = harness.connection()->sendProviderMessage(
        R"({"action":"isRunning"})", [reply](std::optional<QByteArray> bytes) {
            ++reply->calls;
            reply->bytes = std::move(bytes);
        });
    FUZZ_CHECK(!refused);
    FUZZ_CHECK(Harness::pumpUntil([] { return !harness.pendingId.isUndefined(); }));

    const QList<QByteArray> lines = fuzz::bytes(data, size).split('\n');
    for (qsizetype i = 0; i < lines.size() && i < maxFrames; ++i) {
        QJsonObject frame = QJsonDocument::fromJson(lines[i]).object();
        if (frame.value(frames::id) == QStringLiteral("pending")) {
            frame.insert(frames::id, harness.pendingId);
        }
        harness.provider->send(frame);
    }
    harness.provider->send({{frames::type, frames::reply}, {frames::id, harness.pendingId}});
    FUZZ_CHECK(Harness::pumpUntil([&] { return reply->calls > 0; }));
    QCoreApplication::processEvents();
    FUZZ_CHECK(reply->calls == 1);
    return 0;
}
