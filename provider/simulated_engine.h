#pragma once

#include <QString>

#include "platform/runtime/clock.h"
#include "provider/tunnel_engine.h"

namespace tovani::provider {

// An engine for development runs and tests: it carries no traffic (and says
// so in the log), counts nothing, and fails only when told to. Like a real
// engine it refuses a configuration that is not a JSON object. While it runs
// it keeps a file, when given one, naming this process and the server its
// configuration goes to, so that a development backend can answer
// geolocation with that exit.
class SimulatedEngine final : public TunnelEngine {
    Q_OBJECT
public:
    // The file is named by TOVANI_SIMULATED_EXIT_FILE; none when it is unset.
    explicit SimulatedEngine(platform::Clock& clock, QObject* parent = nullptr);
    SimulatedEngine(platform::Clock& clock, QString exitFile, QObject* parent = nullptr);
    ~SimulatedEngine() override;

    QCoro::Task<std::optional<QString>> start(QString config) override;
    QCoro::Task<> stop() override;
    bool isRunning() const override { return running_; }
    QCoro::Task<EngineCounters> counters() override;
    bool simulateFailure() override;

private:
    void setRunning(bool running, const QString& config = {});

    platform::Clock& clock_;
    QString exitFile_;
    bool running_ = false;
    quint64 run_ = 0;
};

} // namespace tovani::provider
