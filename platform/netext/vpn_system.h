#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <variant>

#include "platform/netext/netext_error.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "platform/netext/vpn_configuration.h"
#include "platform/netext/vpn_connection.h"

namespace tovani::platform {

// The system's VPN service for this application: its stored configurations
// and the status-change notification of their connections. Lives on the main
// thread, for as long as any manager or connection of it is used.
class VpnSystem : public QObject {
    Q_OBJECT
public:
    struct LoadResult {
        // In the order the preferences list them.
        QList<std::shared_ptr<TunnelProviderManager>> managers;
        std::optional<NetextError> error;
    };

    // Every stored configuration of the application, each as a new manager
    // object sharing its configuration's connection.
    QCoro::Task<LoadResult> loadAllFromPreferences();
    // A new configuration, not yet stored; its connection's status is invalid
    // until it is saved.
    std::shared_ptr<TunnelProviderManager> makeManager();

signals:
    // Posted on the main thread for every status transition of any connection.
    void statusDidChange(tovani::platform::VpnConnection* connection);

protected:
    using ConfigurationsLoaded = std::variant<QList<VpnConfiguration>, NetextError>;
    using ConfigurationLoaded = std::variant<VpnConfiguration, NetextError>;

    explicit VpnSystem(QObject* parent = nullptr);

    virtual QCoro::Task<ConfigurationsLoaded> loadConfigurations() = 0;
    virtual QCoro::Task<std::optional<NetextError>>
    saveConfiguration(const VpnConfiguration& configuration) = 0;
    virtual QCoro::Task<ConfigurationLoaded> loadConfiguration(const QString& identifier) = 0;
    virtual QCoro::Task<std::optional<NetextError>>
    removeConfiguration(const QString& identifier) = 0;
    // The one connection of the configuration, made on first use.
    virtual VpnConnection* connectionFor(const QString& identifier) = 0;

private:
    friend class TunnelProviderManager;
    static QCoro::Task<LoadResult> loadAll(QPointer<VpnSystem> self);
    std::shared_ptr<TunnelProviderManager> managerFor(const VpnConfiguration& configuration);
};

} // namespace tovani::platform
