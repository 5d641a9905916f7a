/*
 * Imitates a tunnel engine's life cycle: a start succeeds after a short delay, a stop or a
 * simulated failure ends the run, and an optional file tells of it. setRunning() keeps the flag
 * and the file in step, and start, stop, failure and destruction go through it. The run number
 * rises with each start, stop and simulated failure, so a start still asleep can tell that it was
 * overtaken.
 */
#include "provider/simulated_engine.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSaveFile>

#include "provider/provider_log.h"

namespace tovani::provider {

using namespace std::chrono_literals;

namespace {

// Long enough for the app to see the tunnel connecting before it is up.
constexpr platform::Millis kStartDelay = 100ms;

// The server address of the first outbound that names one.
QString serverOf(const QString& config) {
    const auto outbounds =
        QJsonDocument::fromJson(config.toUtf8()).object().value(u"outbounds").toArray();
    for (const auto& outbound : outbounds) {
        const auto settings = outbound.toObject().value(u"settings").toObject();
        // An outbound's settings may list servers under either key; only the first entry of each
        // list is asked.
        for (const auto* list : {u"vnext", u"servers"}) {
            const auto servers = settings.value(list).toArray();
            const auto address = servers.isEmpty()
                                     ? QString()
                                     : servers.first().toObject().value(u"address").toString();
            if (!address.isEmpty()) {
                return address;
            }
        }
    }
    return {};
}

} // namespace

SimulatedEngine::SimulatedEngine(platform::Clock& clock, QObject* parent)
    : SimulatedEngine(clock, qEnvironmentVariable("TOVANI_SIMULATED_EXIT_FILE"), parent) {}

SimulatedEngine::SimulatedEngine(platform::Clock& clock, QString exitFile, QObject* parent)
    : TunnelEngine(parent), clock_(clock), exitFile_(std::move(exitFile)) {}

SimulatedEngine::~SimulatedEngine() {
    setRunning(false);
}

void SimulatedEngine::setRunning(bool running, const QString& config) {
    running_ = running;
    if (exitFile_.isEmpty()) {
        return;
    }
    if (!running) {
        QFile::remove(exitFile_);
        return;
    }
    // QSaveFile puts the file in place only at commit(), so a reader does not meet half-written
    // JSON. A failure is logged and the engine still counts as running.
    QSaveFile file(exitFile_);
    const QJsonObject exit{{QStringLiteral("pid"), QCoreApplication::applicationPid()},
                           {QStringLiteral("server"), serverOf(config)}};
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(exit).toJson()) < 0 ||
        !file.commit()) {
        qCWarning(lcProvider) << "simulated tunnel engine: cannot write" << exitFile_;
    }
}

QCoro::Task<std::optional<QString>> SimulatedEngine::start(QString config) {
    setRunning(false);
    const auto run = ++run_;
    QPointer<SimulatedEngine> self(this);
    qCWarning(lcProvider) << "simulated tunnel engine: no traffic is carried";
    co_await clock_.sleep(kStartDelay);
    // The engine may have been deleted during the sleep, so `self` is tested before a member is
    // read. If this start took run 1 and stop() then made it 2, 1 != 2 ends it here.
    if (!self || run != self->run_) {
        co_return QStringLiteral("the start was superseded");
    }
    if (!QJsonDocument::fromJson(config.toUtf8()).isObject()) {
        co_return QStringLiteral("the configuration is not a JSON object");
    }
    self->setRunning(true, config);
    co_return std::nullopt;
}

QCoro::Task<> SimulatedEngine::stop() {
    ++run_;
    setRunning(false);
    co_return;
}

QCoro::Task<EngineCounters> SimulatedEngine::counters() {
    co_return EngineCounters{};
}

bool SimulatedEngine::simulateFailure() {
    if (!running_) {
        return false;
    }
    // Flag and run number change before the signal, so a slot that calls start() at once gets a
    // run that nothing here invalidates.
    setRunning(false);
    ++run_;
    emit died(QStringLiteral("simulated engine failure"));
    return true;
}

} // namespace tovani::provider
