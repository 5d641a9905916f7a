#pragma once

#include <QPointer>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include "platform/netext/netext_error.h"
#include "platform/netext/vpn_configuration.h"
#include "platform/netext/vpn_connection.h"

namespace tovani::platform {

class VpnSystem;

// One VPN configuration whose tunnel a provider program runs: settings edited
// in memory, written with saveToPreferences(), read back with
// loadFromPreferences(). Made by VpnSystem, always owned by a shared_ptr.
class TunnelProviderManager final : public std::enable_shared_from_this<TunnelProviderManager> {
public:
    TunnelProviderManager(VpnSystem& system, VpnConfiguration configuration,
                          VpnConnection* connection);

    QString identifier() const { return configuration_.identifier; }
    // The settings as they stand in memory.
    const VpnConfiguration& configuration() const { return configuration_; }

    // Nothing when the configuration has no tunnel provider protocol.
    std::optional<TunnelProviderProtocol> protocolConfiguration() const {
        return configuration_.protocolConfiguration;
    }
    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> protocol) {
        configuration_.protocolConfiguration = std::move(protocol);
    }
    QString localizedDescription() const { return configuration_.localizedDescription; }
    void setLocalizedDescription(const QString& text) {
        configuration_.localizedDescription = text;
    }
    bool isEnabled() const { return configuration_.enabled; }
    void setEnabled(bool enabled) { configuration_.enabled = enabled; }
    bool isOnDemandEnabled() const { return configuration_.onDemandEnabled; }
    void setOnDemandEnabled(bool enabled) { configuration_.onDemandEnabled = enabled; }
    QList<OnDemandRule> onDemandRules() const { return configuration_.onDemandRules; }
    void setOnDemandRules(const QList<OnDemandRule>& rules) {
        configuration_.onDemandRules = rules;
    }

    // The configuration's tunnel session; nothing once its VpnSystem is gone.
    VpnConnection* connection() const { return connection_; }

    // Each gives nothing on success, or the failure.
    QCoro::Task<std::optional<NetextError>> saveToPreferences();
    // Replaces the settings in memory with the stored ones.
    QCoro::Task<std::optional<NetextError>> loadFromPreferences();
    QCoro::Task<std::optional<NetextError>> removeFromPreferences();

private:
    static QCoro::Task<std::optional<NetextError>>
    save(std::shared_ptr<TunnelProviderManager> self);
    static QCoro::Task<std::optional<NetextError>>
    load(std::shared_ptr<TunnelProviderManager> self);
    static QCoro::Task<std::optional<NetextError>>
    remove(std::shared_ptr<TunnelProviderManager> self);

    QPointer<VpnSystem> system_;
    VpnConfiguration configuration_;
    QPointer<VpnConnection> connection_;
};

} // namespace tovani::platform
