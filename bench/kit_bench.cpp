#include "kit/vless_link.h"
#include "kit/xray_config_builder.h"
#include "tunnel-shared/xray_runtime_config.h"

#include <benchmark/benchmark.h>

namespace {

using namespace tovani::kit;

const QString realityLink = QStringLiteral(
    "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@edge-1.example.net:8443?type=tcp"
    "&security=reality&sni=www.example.com&fp=chrome&pbk=Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4"
    "&sid=ab12cd34&spx=%2F#Frankfurt");

const QString xhttpLink = QStringLiteral(
    "vless://6b1d8f0e-2c3a-4e5f-9a7b-1c2d3e4f5a6b@edge-2.example.net:443?security=tls&type=xhttp"
    "&sni=cdn.example.com&fp=chrome&path=%2Fxh%2Fup&mode=auto&xmc=3&xhr=300-600&xpi=20-60"
    "#Amsterdam");

XrayConfigBuilder::FixedRoutes fixedRoutes() {
    return {{QUrl(QStringLiteral("https://probe.tovani.test/api/probe/bulk/v1")),
             QUrl(QStringLiteral("https://api.tovani.test/api/probe/bulk/v1"))},
            tovani::tunnel_shared::XrayRuntimeConfig::privateNetworks()};
}

RoutingOptions routingWithDomains(int count) {
    RoutingOptions routing;
    routing.localCountry = QStringLiteral("de");
    routing.apiBases = {QUrl(QStringLiteral("https://api.tovani.test"))};
    for (int i = 0; i < count; ++i)
        routing.splitDomains.append(QStringLiteral("site-%1.example.com").arg(i));
    return routing;
}

void parseLink(benchmark::State& state, const QString& link) {
    for (auto _ : state)
        benchmark::DoNotOptimize(VlessLink::parse(link));
}

void buildConfig(benchmark::State& state, const QString& link) {
    const RoutingOptions routing = routingWithDomains(static_cast<int>(state.range(0)));
    const XrayConfigBuilder::FixedRoutes fixed = fixedRoutes();
    for (auto _ : state)
        benchmark::DoNotOptimize(XrayConfigBuilder::build(link, routing, fixed));
}

BENCHMARK_CAPTURE(parseLink, reality_tcp, realityLink);
BENCHMARK_CAPTURE(parseLink, tls_xhttp, xhttpLink);
BENCHMARK_CAPTURE(buildConfig, reality_tcp, realityLink)
    ->Arg(0)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(buildConfig, tls_xhttp, xhttpLink)
    ->Arg(0)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond);

} // namespace
