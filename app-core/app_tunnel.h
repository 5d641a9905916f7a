#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <variant>

#include "app-core/tunnel_error.h"
#include "platform/netext/netext_error.h"
#include "platform/netext/tunnel_leftover.h"
#include "platform/netext/tunnel_refusal.h"
#include "platform/netext/vpn_status.h"

namespace tovani::app_core {

// Cumulative byte counts of the running tunnel.
struct TrafficBytes {
    qint64 up = 0;
    qint64 down = 0;

    friend bool operator==(const TrafficBytes&, const TrafficBytes&) = default;
};

// Why a tunnel start failed: the controller's own error, or the system's error as it came.
using TunnelStartError = std::variant<TunnelError, platform::NetextError>;

inline QString localizedDescription(const TunnelStartError& error) {
    if (const auto* own = std::get_if<TunnelError>(&error)) {
        return own->localizedDescription();
    }
    return std::get<platform::NetextError>(error).localizedDescription;
}

// The tunnel as the core model sees it: installs, starts, queries and stops the
// system VPN configuration of the packet-tunnel provider. Main thread only.
// Only start() can fail; a query without an answer gives false, the empty
// text, zeros or an empty list.
class AppTunnel {
public:
    using StatusHandler = std::function<void(platform::VpnStatus status)>;

    virtual ~AppTunnel() = default;

    // The last known status; invalid until something was observed.
    virtual platform::VpnStatus status() const = 0;
    // When the tunnel became connected; nothing without a configuration or date.
    virtual std::optional<QDateTime> connectedAt() const = 0;
    // A VPN configuration is loaded.
    virtual bool hasManager() const = 0;
    // The status is connecting, connected or reasserting.
    virtual bool isActive() const { return platform::isActive(status()); }
    // What the last end of the tunnel, or the clean-up after it, left of the
    // network set-up; nothing when all of it went. A change is reported to
    // the status handler like a status.
    virtual std::optional<platform::TunnelLeftover> leftover() const { return std::nullopt; }
    // Why the system refused the last start because another tunnel holds the
    // computer; nothing once a start is asked for. A change is reported to
    // the status handler like a status.
    virtual std::optional<platform::TunnelRefusal> refusal() const { return std::nullopt; }

    // The kill switch keeps the computer's traffic blocked after the tunnel
    // ended, and nothing is bringing it back. Reported like a status.
    virtual bool killSwitchHolds() const { return false; }

    // Called with every status the tunnel takes on.
    virtual const StatusHandler& onStatusChange() const = 0;
    virtual void setOnStatusChange(StatusHandler handler) = 0;

    // Loads the installed configuration, reads its status and reports it to the handler.
    virtual QCoro::Task<void> refresh() = 0;
    // Installs the configuration (after activating the provider where needed);
    // true when it is installed and usable.
    virtual QCoro::Task<bool> prepare() = 0;
    // Nothing once the system accepted the start request; else why it did not.
    virtual QCoro::Task<std::optional<TunnelStartError>>
    start(QString config, QStringList fallbacks, bool onDemand) = 0;
    // Hands the running tunnel a new configuration and fallbacks.
    virtual QCoro::Task<void> reload(QString config, QStringList fallbacks) = 0;
    virtual QCoro::Task<void> setFallbacks(QStringList fallbacks) = 0;
    // Switches connect-on-demand off and asks the tunnel to stop; does not wait
    // for it to go down.
    virtual QCoro::Task<void> stop() = 0;
    virtual QCoro::Task<void> setOnDemand(bool enabled) = 0;
    // Stops the tunnel and removes the configuration from the system, and what
    // the providers of this app's tunnels kept of them.
    virtual QCoro::Task<void> remove() = 0;

    // The provider confirms that its engine runs.
    virtual QCoro::Task<bool> isRunning() = 0;
    // The configuration text the tunnel runs now.
    virtual QCoro::Task<QString> activeConfig() = 0;
    virtual QCoro::Task<TrafficBytes> trafficBytes() = 0;
    virtual QCoro::Task<qint64> blockedBytes() = 0;
    // The provider's own fail-overs with a sequence number above `after`.
    virtual QCoro::Task<QList<QJsonObject>> failoverEvents(qint64 after) = 0;
};

} // namespace tovani::app_core
