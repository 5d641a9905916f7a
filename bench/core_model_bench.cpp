#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "app-core/tests/engine_sandbox.h"
#include "platform/real_clock.h"
#include "testsupport/run_sync.h"

namespace {

using namespace std::chrono_literals;
using tovani::platform::Millis;

// The real clock, keeping the total time its one-shot timers actually waited:
// the pauses the connect flow prescribes (probe spacing, status checks).
class WaitMeasuringClock final : public tovani::platform::Clock {
public:
    Millis now() const override { return real_.now(); }
    QDateTime date() const override { return real_.date(); }
    std::unique_ptr<tovani::platform::TimerHandle>
    schedule(Millis delay, std::function<void()> callback, bool repeating) override {
        if (repeating) {
            return real_.schedule(delay, std::move(callback), true);
        }
        const auto scheduledAt = std::chrono::steady_clock::now();
        return real_.schedule(
            delay,
            [this, scheduledAt, callback = std::move(callback)] {
                waited += std::chrono::steady_clock::now() - scheduledAt;
                callback();
            },
            false);
    }

    std::chrono::steady_clock::duration waited{};

private:
    tovani::platform::RealClock real_;
};

double threadCpuSeconds() {
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

// One signed-in engine per benchmark, connected and disconnected repeatedly.
struct ConnectedEngine {
    WaitMeasuringClock clock;
    tovani::app_core::testing::EngineSandbox engine{QStringLiteral(TOVANI_TUNNEL_PROGRAM), false,
                                                    &clock};

    bool signIn() {
        return tovani::testing::runSync(engine.model->bootstrap()) &&
               engine.signIn(QStringLiteral("bench@example.com"));
    }
};

// Time from connect() to connected, less the waits the flow prescribes.
void ConnectOverhead(benchmark::State& state) {
    ConnectedEngine setup;
    if (!setup.engine.isReady() || !setup.signIn()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    auto& model = *setup.engine.model;
    for (auto _ : state) {
        setup.clock.waited = {};
        const auto started = std::chrono::steady_clock::now();
        tovani::testing::runSync(model.connect(), 60s);
        const auto total = std::chrono::steady_clock::now() - started;
        if (model.phase() != tovani::app_core::Phase::connected) {
            state.SkipWithError("the connect failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(total - setup.clock.waited).count());
        state.PauseTiming();
        tovani::testing::runSync(model.disconnect(), 30s);
        state.ResumeTiming();
    }
}
BENCHMARK(ConnectOverhead)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Main-thread CPU time of one poll tick while connected.
void PollTickCpu(benchmark::State& state) {
    ConnectedEngine setup;
    if (!setup.engine.isReady() || !setup.signIn()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    auto& model = *setup.engine.model;
    tovani::testing::runSync(model.connect(), 60s);
    if (model.phase() != tovani::app_core::Phase::connected) {
        state.SkipWithError("the connect failed");
        return;
    }
    for (auto _ : state) {
        const double before = threadCpuSeconds();
        tovani::testing::runSync(model.poll());
        state.SetIterationTime(threadCpuSeconds() - before);
    }
    tovani::testing::runSync(model.disconnect(), 30s);
}
BENCHMARK(PollTickCpu)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
