/*
 * Times link parsing alone and configuration building from the same two links, one benchmark per
 * pairing.
 */
#include "bench/config_inputs.h"
#include "kit/route/vless_link.h"
#include "kit/route/xray_config_builder.h"

#include <benchmark/benchmark.h>

namespace {

using namespace tovani::kit;

using namespace tovani::bench;

// DoNotOptimize keeps the unused result alive, so the compiler cannot drop the work being timed.
void parseLink(benchmark::State& state, const QString& link) {
    for (auto _ : state)
        benchmark::DoNotOptimize(VlessLink::parse(link));
}

// The routing inputs are made before the loop, so their cost stays out of the timing.
void buildConfig(benchmark::State& state, const QString& link) {
    const RoutingOptions routing = routingWithDomains(static_cast<int>(state.range(0)));
    const XrayConfigBuilder::FixedRoutes fixed = fixedRoutes();
    for (auto _ : state)
        benchmark::DoNotOptimize(XrayConfigBuilder::build(link, routing, fixed));
}

BENCHMARK_CAPTURE(parseLink, reality_tcp, realityLink);
BENCHMARK_CAPTURE(parseLink, tls_xhttp, xhttpLink);
// Each Arg is a separate run: routingWithDomains gets 0, then 50.
BENCHMARK_CAPTURE(buildConfig, reality_tcp, realityLink)
    ->Arg(0)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(buildConfig, tls_xhttp, xhttpLink)
    ->Arg(0)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond);

} // namespace
