#pragma once

#include "kit/route/json_value.h"
#include "kit/route/routing_options.h"
#include "kit/route/xray_config_error.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace tovani::kit {

// Turns a VLESS link and the routing choices into the Xray configuration text. The text is
// byte-for-byte reproducible (the running tunnel's configuration is recognised by rebuilding and
// comparing), and it holds the link's credentials: never log it.
namespace XrayConfigBuilder {

// Routes fixed outside the user's settings.
struct FixedRoutes {
    // The payload probe endpoints; their hosts stay inside the tunnel.
    QList<QUrl> probeURLs;
    // Private and special networks, sent direct.
    QStringList privateNetworks;
};

// Throws XrayConfigError; the first failing check, in a fixed order, decides which.
QString build(const QString& link, const RoutingOptions& routing, const FixedRoutes& fixed);
// With this application's fixed routes: the probes' payload endpoints (ProbeURLs::bulkURLs()) and
// the private networks (XrayRuntimeConfig::privateNetworks()).
QString build(const QString& link, const RoutingOptions& routing);

// 1, 2 or 3 from the "xmc" parameter; 2 when absent or unreadable.
int maxConnections(const QString& text);

// "low" or "low-high", each clamped to [min, max]; `defaultText` when the text is empty,
// unreadable or descending.
QString range(const QString& text, const QString& defaultText, int min, int max);

JSONValue::Array routingRules(const RoutingOptions& routing, const FixedRoutes& fixed);

} // namespace XrayConfigBuilder

} // namespace tovani::kit
