#pragma once

#include "platform/runtime/clock.h"
#include "provider/tunnel_engine.h"

namespace tovani::provider {

// An engine for development runs and tests: it carries no traffic (and says
// so in the log), counts nothing, and fails only when told to. Like a real
// engine it refuses a configuration that is not a JSON object.
class SimulatedEngine final : public TunnelEngine {
    Q_OBJECT
public:
    explicit SimulatedEngine(platform::Clock& clock, QObject* parent = nullptr);

    QCoro::Task<std::optional<QString>> start(QString config) override;
    QCoro::Task<> stop() override;
    bool isRunning() const override { return running_; }
    QCoro::Task<EngineCounters> counters() override;
    bool simulateFailure() override;

private:
    platform::Clock& clock_;
    bool running_ = false;
    quint64 run_ = 0;
};

} // namespace tovani::provider
