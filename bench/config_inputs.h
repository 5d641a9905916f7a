/*
 * Supplies fixed inputs, so that each builder works from identical links, routes and site lists.
 * The two links take different branches, reality over tcp and tls over xhttp, and the site count
 * sets the document's size.
 */
#pragma once

#include <QString>
#include <QUrl>

#include "kit/route/routing_options.h"
#include "kit/route/xray_config_builder.h"
#include "tunnel-shared/xray_runtime_config.h"

// The links and routing choices the configuration benchmarks build from.
namespace tovani::bench {

inline const QString realityLink = QStringLiteral(
    "vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@edge-1.example.net:8443?type=tcp"
    "&security=reality&sni=www.example.com&fp=chrome&pbk=Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4"
    "&sid=ab12cd34&spx=%2F#Frankfurt");

inline const QString xhttpLink = QStringLiteral(
    "vless://6b1d8f0e-2c3a-4e5f-9a7b-1c2d3e4f5a6b@edge-2.example.net:443?security=tls&type=xhttp"
    "&sni=cdn.example.com&fp=chrome&path=%2Fxh%2Fup&mode=auto&xmc=3&xhr=300-600&xpi=20-60"
    "#Amsterdam");

// The second URL shares its host with the API base in routingWithDomains, so a builder has a
// duplicate host to drop.
inline kit::XrayConfigBuilder::FixedRoutes fixedRoutes() {
    return {{QUrl(QStringLiteral("https://probe.tovani.test/api/probe/bulk/v1")),
             QUrl(QStringLiteral("https://api.tovani.test/api/probe/bulk/v1"))},
            tunnel_shared::XrayRuntimeConfig::privateNetworks()};
}

// `count` split-tunnelling sites, the local country's domain and one backend base.
inline kit::RoutingOptions routingWithDomains(int count) {
    kit::RoutingOptions routing;
    routing.localCountry = QStringLiteral("de");
    routing.apiBases = {QUrl(QStringLiteral("https://api.tovani.test"))};
    // A count of 3 gives site-0 to site-2, without duplicates; zero leaves the list empty.
    for (int i = 0; i < count; ++i)
        routing.splitDomains.append(QStringLiteral("site-%1.example.com").arg(i));
    return routing;
}

} // namespace tovani::bench
