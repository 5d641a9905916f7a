#include "provider/simulated_engine.h"

#include <QJsonDocument>
#include <QPointer>

#include "provider/provider_log.h"

namespace tovani::provider {

using namespace std::chrono_literals;

namespace {

// Long enough for the app to see the tunnel connecting before it is up.
constexpr platform::Millis kStartDelay = 100ms;

} // namespace

SimulatedEngine::SimulatedEngine(platform::Clock& clock, QObject* parent)
    : TunnelEngine(parent), clock_(clock) {}

QCoro::Task<std::optional<QString>> SimulatedEngine::start(QString config) {
    running_ = false;
    const auto run = ++run_;
    QPointer<SimulatedEngine> self(this);
    qCWarning(lcProvider) << "simulated tunnel engine: no traffic is carried";
    co_await clock_.sleep(kStartDelay);
    if (!self || run != self->run_) {
        co_return QStringLiteral("the start was superseded");
    }
    if (!QJsonDocument::fromJson(config.toUtf8()).isObject()) {
        co_return QStringLiteral("the configuration is not a JSON object");
    }
    running_ = true;
    co_return std::nullopt;
}

QCoro::Task<> SimulatedEngine::stop() {
    ++run_;
    running_ = false;
    co_return;
}

QCoro::Task<EngineCounters> SimulatedEngine::counters() {
    co_return EngineCounters{};
}

bool SimulatedEngine::simulateFailure() {
    if (!running_) {
        return false;
    }
    running_ = false;
    ++run_;
    emit died(QStringLiteral("simulated engine failure"));
    return true;
}

} // namespace tovani::provider
