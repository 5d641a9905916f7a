#pragma once

#include <QString>
#include <QVariantMap>

namespace tovani::platform {

// The protocol of a VPN configuration whose tunnel is run by a provider program.
struct TunnelProviderProtocol {
    // Names the provider program.
    QString providerBundleIdentifier;
    QString serverAddress;
    // Free-form settings handed to the provider with its configuration.
    QVariantMap providerConfiguration;
    bool excludeLocalNetworks = false;

    friend bool operator==(const TunnelProviderProtocol&, const TunnelProviderProtocol&) = default;
};

} // namespace tovani::platform
