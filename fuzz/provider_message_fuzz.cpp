#include "fuzz/fuzz_check.h"
#include "platform/runtime/async.h"
#include "platform/testing/virtual_clock.h"
#include "provider/failover_log.h"
#include "provider/packet_tunnel_provider.h"
#include "provider/simulated_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <memory>

using namespace tovani;
using provider::PacketTunnelProvider;

namespace {

constexpr int maxMessages = 8;
// Far more timer steps than any message needs on the simulated engine.
constexpr int maxSteps = 1000;

struct Reply {
    bool done = false;
    std::optional<QByteArray> bytes;
};

QCoro::Task<> collect(QCoro::Task<std::optional<QByteArray>> task, std::shared_ptr<Reply> reply) {
    reply->bytes = co_await std::move(task);
    reply->done = true;
}

// Runs the event loop and the virtual clock until `done` holds.
template <typename Done> bool drive(platform::VirtualClock& clock, Done done) {
    for (int step = 0; step < maxSteps && !done(); ++step) {
        QCoreApplication::processEvents();
        if (!done() && !clock.advanceToNextTimer()) {
            QCoreApplication::processEvents();
        }
    }
    return done();
}

QString failoverLogPath() {
    static QTemporaryDir folder;
    return QDir(folder.path()).filePath(QStringLiteral("failovers"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    fuzz::quietQtLog();
    return 0;
}

// Any sequence of app messages (one per line) to a running provider on the simulated
// engine: each is answered in bounded time with nothing or a JSON object, and the
// provider keeps answering after it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QFile::remove(failoverLogPath());
    platform::VirtualClock clock;
    provider::FailoverLog failovers(failoverLogPath());
    PacketTunnelProvider tunnel(clock, failovers,
                                std::make_unique<provider::SimulatedEngine>(clock), QString(), {});
    tunnel.startTunnel(
        QJsonObject{{QStringLiteral("config"), QStringLiteral("{\"log\":{}}")},
                    {QStringLiteral("fallbacks"), QJsonArray{QStringLiteral("{\"fallback\":1}")}}});
    FUZZ_CHECK(drive(clock, [&] { return tunnel.status() == platform::VpnStatus::connected; }));

    const QList<QByteArray> messages = fuzz::bytes(data, size).split('\n');
    for (qsizetype i = 0; i < messages.size() && i < maxMessages; ++i) {
        auto reply = std::make_shared<Reply>();
        platform::spawn(collect(tunnel.handleAppMessage(messages[i]), reply));
        FUZZ_CHECK(drive(clock, [&] { return reply->done; }));
        FUZZ_CHECK(!reply->bytes || QJsonDocument::fromJson(*reply->bytes).isObject());
    }

    auto last = std::make_shared<Reply>();
    platform::spawn(collect(tunnel.handleAppMessage(R"({"action":"activeConfig"})"), last));
    FUZZ_CHECK(drive(clock, [&] { return last->done; }));
    FUZZ_CHECK(last->bytes &&
               QJsonDocument::fromJson(*last->bytes).object().value(u"config").isString());
    // Lets the provider finish what its messages started before it goes.
    drive(clock, [&] { return clock.pendingTimers() == 0; });
    return 0;
}
