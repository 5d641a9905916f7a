// The host network set-up around a tunnel: the routing rules, the device and
// the filter put in place and removed. It changes the network it runs in, so
// it runs only inside a user and network namespace of its own:
//   unshare -Urn build/bench/tovani_network_bench
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "provider/ip_command.h"
#include "provider/network_command.h"
#include "provider/tunnel_filter.h"
#include "provider/tunnel_network.h"

namespace {

using tovani::provider::IpCommand;
using tovani::provider::NetworkCommand;
using tovani::provider::TunnelFilter;
using tovani::provider::TunnelNetwork;
using tovani::provider::TunnelNetworkSettings;

// The configuration builder's tun inbound.
const QString kConfig = QStringLiteral(
    R"({"inbounds":[{"protocol":"tun","tag":"tun-in","settings":{"name":"tovani-tun",)"
    R"("mtu":1280,"gateway":["172.19.0.1"],"dns":["1.1.1.1"]}}],"outbounds":[]})");

bool inOwnUserNamespace() {
    // The kernel's fixed inode number of the initial user namespace.
    constexpr ino_t kInitialUserNamespace = 0xEFFFFFFD;
    struct stat status {};
    return ::stat("/proc/self/ns/user", &status) == 0 && status.st_ino != kInitialUserNamespace;
}

// A host with an uplink and default routes, as the tunnel finds one.
bool prepareHost() {
    for (const auto& step : QList<QStringList>{
             {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
              QStringLiteral("up")},
             {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("uplink"),
              QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
              QStringLiteral("name"), QStringLiteral("gateway")},
             {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("gateway"),
              QStringLiteral("up")},
             {QStringLiteral("address"), QStringLiteral("add"), QStringLiteral("10.9.0.2/24"),
              QStringLiteral("dev"), QStringLiteral("uplink")},
             {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("uplink"),
              QStringLiteral("up")},
             {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"),
              QStringLiteral("via"), QStringLiteral("10.9.0.1")}}) {
        if (!IpCommand::run(step).ok) {
            return false;
        }
    }
    return true;
}

// Why the benchmarks cannot run here, or nothing.
std::optional<std::string> unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (!inOwnUserNamespace()) {
            return "run it in a namespace of its own: unshare -Urn tovani_network_bench";
        }
        if (!prepareHost()) {
            return "the namespace's network cannot be set up (ip)";
        }
        return std::nullopt;
    }();
    return reason;
}

TunnelNetworkSettings settings() {
    return std::get<TunnelNetworkSettings>(TunnelNetworkSettings::fromConfig(kConfig));
}

enum class Measured { setUp, tearDown, both };

// CPU time the programs this process ran have used so far, in milliseconds.
double childrenCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& time) {
        return time.tv_sec * 1e3 + time.tv_usec / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void tunnelNetwork(benchmark::State& state, Measured measured) {
    if (const auto reason = unavailable()) {
        state.SkipWithError(reason->c_str());
        return;
    }
    QTemporaryDir folder;
    TunnelNetwork network(TunnelNetwork::Files::in(folder.path(), QStringLiteral("bench")),
                          ::getuid());
    const auto wanted = settings();
    // The programs' CPU time counts for both halves; wall time is timed as chosen.
    const double cpuBefore = childrenCpuMs();
    for (auto _ : state) {
        if (measured == Measured::tearDown) {
            state.PauseTiming();
        }
        if (const auto problem = network.setUp(wanted)) {
            state.SkipWithError(problem->reason.toStdString().c_str());
            break;
        }
        if (measured == Measured::tearDown) {
            state.ResumeTiming();
        } else if (measured == Measured::setUp) {
            state.PauseTiming();
        }
        network.tearDown();
        if (measured == Measured::setUp) {
            state.ResumeTiming();
        }
    }
    if (measured == Measured::both) {
        state.counters["programs_cpu_ms"] =
            benchmark::Counter((childrenCpuMs() - cpuBefore) / double(state.iterations()));
    }
}

void filterAlone(benchmark::State& state) {
    if (const auto reason = unavailable()) {
        state.SkipWithError(reason->c_str());
        return;
    }
    const auto resolver = settings().dnsServer;
    for (auto _ : state) {
        if (const auto problem =
                TunnelFilter::install(QStringLiteral("tovani-tun"), 0x746e, ::getuid(), resolver)) {
            state.SkipWithError(problem->toStdString().c_str());
            break;
        }
        TunnelFilter::remove();
    }
}

// The floor: one program that does nothing, started the same way; the set-up
// and the removal each run three programs (nft and ip twice).
void programFloor(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(NetworkCommand::run(QStringLiteral("/bin/true"), {}));
    }
}

BENCHMARK(programFloor)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tunnelNetwork, set_up, Measured::setUp)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tunnelNetwork, tear_down, Measured::tearDown)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tunnelNetwork, set_up_and_tear_down, Measured::both)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(filterAlone)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
