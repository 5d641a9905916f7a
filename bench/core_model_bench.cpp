#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "app-core/tests/engine_sandbox.h"
#include "kit/account/streak_store.h"
#include "platform/runtime/real_clock.h"
#include "testsupport/run_sync.h"

namespace {

using namespace std::chrono_literals;
using tovani::platform::Millis;
namespace app_core = tovani::app_core;

constexpr int kSplitSites = 1000;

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

// The tunnel controller, with a blocked-byte counter that grows on every
// read, as it does while the routing rules block traffic; the simulated
// engine carries none.
class BlockingTunnel final : public app_core::AppTunnel {
public:
    explicit BlockingTunnel(std::shared_ptr<app_core::AppTunnel> inner)
        : inner_(std::move(inner)) {}

    tovani::platform::VpnStatus status() const override { return inner_->status(); }
    std::optional<QDateTime> connectedAt() const override { return inner_->connectedAt(); }
    bool hasManager() const override { return inner_->hasManager(); }
    const StatusHandler& onStatusChange() const override { return inner_->onStatusChange(); }
    void setOnStatusChange(StatusHandler handler) override {
        inner_->setOnStatusChange(std::move(handler));
    }
    QCoro::Task<void> refresh() override { return inner_->refresh(); }
    QCoro::Task<bool> prepare() override { return inner_->prepare(); }
    QCoro::Task<std::optional<app_core::TunnelStartError>>
    start(QString config, QStringList fallbacks, bool onDemand) override {
        return inner_->start(std::move(config), std::move(fallbacks), onDemand);
    }
    QCoro::Task<void> reload(QString config, QStringList fallbacks) override {
        return inner_->reload(std::move(config), std::move(fallbacks));
    }
    QCoro::Task<void> setFallbacks(QStringList fallbacks) override {
        return inner_->setFallbacks(std::move(fallbacks));
    }
    QCoro::Task<void> stop() override { return inner_->stop(); }
    QCoro::Task<void> setOnDemand(bool enabled) override { return inner_->setOnDemand(enabled); }
    QCoro::Task<void> remove() override { return inner_->remove(); }
    QCoro::Task<bool> isRunning() override { return inner_->isRunning(); }
    QCoro::Task<QString> activeConfig() override { return inner_->activeConfig(); }
    QCoro::Task<app_core::TrafficBytes> trafficBytes() override { return inner_->trafficBytes(); }
    QCoro::Task<qint64> blockedBytes() override { return grow(inner_->blockedBytes(), &blocked_); }
    QCoro::Task<QList<QJsonObject>> failoverEvents(qint64 after) override {
        return inner_->failoverEvents(after);
    }

private:
    static QCoro::Task<qint64> grow(QCoro::Task<qint64> inner, qint64* blocked) {
        *blocked += 4096 + co_await std::move(inner);
        co_return *blocked;
    }

    std::shared_ptr<app_core::AppTunnel> inner_;
    qint64 blocked_ = 0;
};

// The time this thread has waited for a CPU so far (the scheduler's run
// delay); zero where the kernel keeps no such figure.
std::chrono::nanoseconds cpuWaitSoFar() {
    QFile stats(QStringLiteral("/proc/thread-self/schedstat"));
    if (!stats.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QList<QByteArray> fields = stats.readAll().split(' ');
    return std::chrono::nanoseconds(fields.size() > 1 ? fields[1].trimmed().toLongLong() : 0);
}

// How long the main thread's event loop went without turning: a 1 ms timer
// whose late firings are the stalls. On a shared machine part of a stall is
// the thread waiting for a CPU; the longest stall less that wait is kept too.
// A virtual machine also wakes a sleeping thread late now and then, which no
// wait figure shows; so the most CPU time the thread spent between two
// turns is kept as well: the part of a stall that is this process's work.
class LoopLatencyProbe {
public:
    LoopLatencyProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = std::chrono::steady_clock::now();
            const auto waited = cpuWaitSoFar();
            const double cpu = threadCpuSeconds();
            const auto gap = now - last_ - kPeriod;
            longest_ = std::max(longest_, gap);
            longestOwn_ = std::max<std::chrono::steady_clock::duration>(
                longestOwn_, gap - (waited - lastWaited_));
            longestBusy_ = std::max(longestBusy_, cpu - lastCpu_);
            last_ = now;
            lastWaited_ = waited;
            lastCpu_ = cpu;
        });
        reset();
        timer_.start(kPeriod);
    }

    void reset() {
        longest_ = {};
        longestOwn_ = {};
        longestBusy_ = 0;
        last_ = std::chrono::steady_clock::now();
        lastWaited_ = cpuWaitSoFar();
        lastCpu_ = threadCpuSeconds();
    }
    double longestMs() const { return std::chrono::duration<double, std::milli>(longest_).count(); }
    double longestOwnMs() const {
        return std::chrono::duration<double, std::milli>(longestOwn_).count();
    }
    double longestBusyMs() const { return longestBusy_ * 1000; }

    // The three figures as counters named after `phase`.
    void report(benchmark::State& state, const std::string& phase) const {
        state.counters[phase + "Ms"] = longestMs();
        state.counters[phase + "OwnMs"] = longestOwnMs();
        state.counters[phase + "BusyMs"] = longestBusyMs();
    }

private:
    static constexpr auto kPeriod = 1ms;
    QTimer timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::nanoseconds lastWaited_{};
    double lastCpu_ = 0;
    std::chrono::steady_clock::duration longest_{};
    std::chrono::steady_clock::duration longestOwn_{};
    double longestBusy_ = 0;
};

QStringList splitSites(int count) {
    QStringList sites;
    for (int index = 0; index < count; ++index) {
        sites.append(QStringLiteral("site-%1.example").arg(index));
    }
    return sites;
}

// The engine as the application runs it: the session in the real keychain,
// settings in a real defaults file, the streak counted on every connected
// tick, and a blocked-byte counter that grows.
struct Engine {
    explicit Engine(int sites) {
        engine.settings->setSplitDomains(splitSites(sites));
        app_core::AppCoreModel::Environment environment;
        environment.clock = &clock;
        environment.probe = std::make_shared<tovani::kit::Probe>(
            tovani::platform::RealClock::shared(),
            std::make_shared<tovani::kit::NetworkProbeTransport>(),
            QList<QUrl>{engine.urlOn("/generate_204")});
        environment.probeOrigins = QList<QUrl>{engine.urlOn("/api/probe/bulk/v1")};
        model = std::make_unique<app_core::AppCoreModel>(
            engine.settings, std::make_shared<BlockingTunnel>(engine.tunnel), *engine.api,
            app_core::AppSessionStorage::live(), engine.model->device(), engine.analytics,
            app_core::SystemEvents::none(), false, environment);
        model->onConnectedTick = [this](double seconds) {
            streak.addConnected(qint64(seconds), clock.date());
        };
    }

    ~Engine() { tovani::testing::runSync(model->signOut(), 30s); }

    bool ready() const { return engine.isReady(); }

    bool signIn() {
        using tovani::testing::runSync;
        const QString email = QStringLiteral("bench@example.com");
        const auto started = runSync(engine.api->startEmailSignIn(email));
        const auto outcome = runSync(engine.api->verifyEmailCode(
            email, QStringLiteral("123456"), model->device().id, model->device().name, false));
        if (!started || *started || !outcome ||
            !std::holds_alternative<tovani::kit::AuthResult>(*outcome)) {
            return false;
        }
        return runSync(model->completeSignIn(std::get<tovani::kit::AuthResult>(*outcome),
                                             QStringLiteral("email")),
                       20s) &&
               model->isSignedIn();
    }

    bool bootstrapAndSignIn() {
        return tovani::testing::runSync(model->bootstrap(), 60s) && signIn();
    }

    bool connect() {
        tovani::testing::runSync(model->connect(), 60s);
        return model->phase() == app_core::Phase::connected;
    }

    WaitMeasuringClock clock;
    app_core::testing::EngineSandbox engine{QStringLiteral(TOVANI_TUNNEL_PROGRAM), false, &clock};
    tovani::kit::StreakStore streak{engine.settings->defaults()};
    std::unique_ptr<app_core::AppCoreModel> model;
};

// Time from connect() to connected, less the waits the flow prescribes; the
// session saves go to the real keychain.
void ConnectOverhead(benchmark::State& state) {
    Engine setup(int(state.range(0)));
    if (!setup.ready() || !setup.bootstrapAndSignIn()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    auto& model = *setup.model;
    for (auto _ : state) {
        setup.clock.waited = {};
        const auto started = std::chrono::steady_clock::now();
        if (!setup.connect()) {
            state.SkipWithError("the connect failed");
            return;
        }
        const auto total = std::chrono::steady_clock::now() - started;
        state.SetIterationTime(std::chrono::duration<double>(total - setup.clock.waited).count());
        state.PauseTiming();
        tovani::testing::runSync(model.disconnect(), 30s);
        state.ResumeTiming();
    }
}
BENCHMARK(ConnectOverhead)
    ->Arg(0)
    ->Arg(kSplitSites)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Main-thread CPU time of one poll tick while connected, with the split
// sites in the settings file and the blocked-byte counter growing.
void PollTickCpu(benchmark::State& state) {
    Engine setup(kSplitSites);
    if (!setup.ready() || !setup.bootstrapAndSignIn() || !setup.connect()) {
        state.SkipWithError("the engine did not connect");
        return;
    }
    auto& model = *setup.model;
    for (auto _ : state) {
        const double before = threadCpuSeconds();
        tovani::testing::runSync(model.poll());
        state.SetIterationTime(threadCpuSeconds() - before);
    }
    tovani::testing::runSync(model.disconnect(), 30s);
}
BENCHMARK(PollTickCpu)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The longest time the main thread's event loop did not turn during a sign-in
// (bootstrap included), a whole connect, and a minute of the model's own poll
// and sync timers; the real keychain and a real defaults file throughout.
void MainThreadStall(benchmark::State& state) {
    for (auto _ : state) {
        Engine setup(kSplitSites);
        if (!setup.ready()) {
            state.SkipWithError("the engine did not start");
            return;
        }
        LoopLatencyProbe probe;
        if (!setup.bootstrapAndSignIn()) {
            state.SkipWithError("the sign-in failed");
            return;
        }
        probe.report(state, "signIn");
        probe.reset();
        if (!setup.connect()) {
            state.SkipWithError("the connect failed");
            return;
        }
        probe.report(state, "connect");
        probe.reset();
        setup.model->startTimers();
        tovani::testing::waitUntil([] { return false; }, 60s);
        probe.report(state, "pollMinute");
        tovani::testing::runSync(setup.model->disconnect(), 30s);

        state.SetIterationTime(
            std::max({double(state.counters["signInOwnMs"]), double(state.counters["connectOwnMs"]),
                      double(state.counters["pollMinuteOwnMs"])}) /
            1000);
    }
}
BENCHMARK(MainThreadStall)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same probe over a minute of an event loop with nothing to do: the
// stalls this machine adds by itself.
void IdleLoopStall(benchmark::State& state) {
    for (auto _ : state) {
        LoopLatencyProbe probe;
        tovani::testing::waitUntil([] { return false; }, 60s);
        probe.report(state, "idle");
        state.SetIterationTime(probe.longestOwnMs() / 1000);
    }
}
BENCHMARK(IdleLoopStall)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
