#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "app-core/app_tunnel.h"
#include "platform/runtime/clock.h"
#include "platform/netext/tunnel_provider_manager.h"
#include "platform/netext/vpn_connection.h"
#include "platform/netext/vpn_system.h"
#include "tunnel-shared/running_state_items.h"
#include "tunnel-shared/shared_vpn_state_vault.h"

namespace tovani::app_core {

// The only place that touches the system's VPN configuration: installs and
// configures the packet-tunnel provider's configuration, starts and stops the
// tunnel, follows the status notifications and asks the running provider
// questions through JSON messages.
//
// Given an activation step (system-extension mode), prepare() activates the
// provider first and the configuration texts travel inline in the start
// options and messages. Without one (keychain-vault mode) they are written to
// the shared keychain item, which the start options point to.
//
// What the providers keep of their tunnels (RunningStateItems, in the vault's
// keychain) goes with the tunnels: a start removes the items of tunnels whose
// configuration is gone, remove() every one.
class TunnelController final : public QObject, public AppTunnel {
    Q_OBJECT
public:
    using TunnelError = app_core::TunnelError;
    // Activates the packet-tunnel provider; true when it is active.
    using ActivationStep = std::function<QCoro::Task<bool>()>;

    // How long a provider message waits for its answer.
    static constexpr platform::Millis messageTimeout{5000};

    // The provider of keychain-vault mode: the app's identifier followed by ".PacketTunnel".
    static QString defaultProviderId();

    // `system` and `clock` must outlive the controller.
    TunnelController(platform::VpnSystem& system, platform::Clock& clock,
                     tunnel_shared::SharedVpnStateVault vault,
                     QString providerId = defaultProviderId(),
                     ActivationStep activateSystemExtension = {}, QObject* parent = nullptr);

    QString providerId() const { return providerId_; }

    platform::VpnStatus status() const override { return status_; }
    std::optional<QDateTime> connectedAt() const override;
    std::optional<platform::TunnelLeftover> leftover() const override;
    std::optional<platform::TunnelRefusal> refusal() const override;
    bool killSwitchHolds() const override;
    bool hasManager() const override { return manager_ != nullptr; }

    const StatusHandler& onStatusChange() const override { return onStatusChange_; }
    void setOnStatusChange(StatusHandler handler) override { onStatusChange_ = std::move(handler); }

    QCoro::Task<void> refresh() override;
    QCoro::Task<bool> prepare() override;
    QCoro::Task<std::optional<TunnelStartError>> start(QString config, QStringList fallbacks,
                                                       bool onDemand) override;
    QCoro::Task<void> reload(QString config, QStringList fallbacks) override;
    QCoro::Task<void> setFallbacks(QStringList fallbacks) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> setOnDemand(bool enabled) override;
    QCoro::Task<void> remove() override;

    QCoro::Task<bool> isRunning() override;
    QCoro::Task<QString> activeConfig() override;
    QCoro::Task<TrafficBytes> trafficBytes() override;
    QCoro::Task<qint64> blockedBytes() override;
    QCoro::Task<QList<QJsonObject>> failoverEvents(qint64 after) override;

private:
    struct LoadedManager {
        // Nothing when no configuration is installed or loading failed.
        std::shared_ptr<platform::TunnelProviderManager> manager;
        std::optional<platform::NetextError> error;
    };

    bool systemExtensionMode() const { return bool(activateSystemExtension_); }
    void onStatusNotification(platform::VpnConnection* connection);
    void reportStatus(platform::VpnStatus status);

    // The installed configuration of this provider, else the first one.
    QCoro::Task<LoadedManager> loadManager();
    // Fills in the provider's settings and the on-demand rule; does not save.
    void configure(platform::TunnelProviderManager& manager, bool onDemand) const;
    // Saves the wanted on-demand rule into `manager` unless it holds it, and
    // again when another value was asked for meanwhile; false when the
    // controller went away on the way.
    QCoro::Task<bool> writeOnDemand(std::shared_ptr<platform::TunnelProviderManager> manager);
    // Sends a message to the running provider and waits up to messageTimeout
    // for its answer; nothing when there is no session, it is down, it refused
    // the message or stayed silent.
    QCoro::Task<std::optional<QByteArray>> send(QJsonObject message);
    // Removes what the providers kept of every tunnel but those of the stored
    // configurations (none when `keepStored` is false).
    static QCoro::Task<void> forgetRunningStates(QPointer<TunnelController> self, bool keepStored);

    tunnel_shared::SharedVpnStateVault vault_;
    tunnel_shared::RunningStateItems runningStates_;
    const QString providerId_;
    const ActivationStep activateSystemExtension_;
    std::shared_ptr<platform::TunnelProviderManager> manager_;
    platform::VpnStatus status_ = platform::VpnStatus::invalid;
    // The on-demand rule last asked for by start(), setOnDemand() or stop(): a
    // start configures it after its own waits, so a later change wins.
    bool wantedOnDemand_ = false;
    StatusHandler onStatusChange_;
    platform::VpnSystem& system_;
    platform::Clock& clock_;
};

} // namespace tovani::app_core
