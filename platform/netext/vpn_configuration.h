#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

#include "platform/netext/on_demand_rule.h"
#include "platform/netext/tunnel_provider_protocol.h"

namespace tovani::platform {

// One VPN configuration as the preferences keep it.
struct VpnConfiguration {
    // A UUID naming the configuration for the life of its preferences entry.
    QString identifier;
    // Nothing when the configuration has no tunnel provider protocol.
    std::optional<TunnelProviderProtocol> protocolConfiguration;
    QString localizedDescription;
    bool enabled = false;
    bool onDemandEnabled = false;
    QList<OnDemandRule> onDemandRules;

    friend bool operator==(const VpnConfiguration&, const VpnConfiguration&) = default;

    // Enabled, with on-demand on and a connect rule: the system keeps its tunnel up.
    bool connectsOnDemand() const;

    QJsonObject toJson() const;
    // Nothing when the identifier is not a UUID; other fields of the wrong type
    // take their defaults, and unknown rules are skipped.
    static std::optional<VpnConfiguration> fromJson(const QJsonObject& json);
};

} // namespace tovani::platform
