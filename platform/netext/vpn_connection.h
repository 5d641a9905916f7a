#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <optional>

#include "platform/netext/netext_error.h"
#include "platform/netext/tunnel_leftover.h"
#include "platform/netext/tunnel_refusal.h"
#include "platform/netext/vpn_configuration.h"
#include "platform/netext/vpn_status.h"

namespace tovani::platform {

class VpnSystem;

// The tunnel session of one VPN configuration. Its identity is stable for
// the life of the VpnSystem that made it: every manager loaded for the same
// configuration hands out this very object. Every status transition, and
// every change of what an end left behind or of a refusal, is posted to the
// event loop as VpnSystem::statusDidChange(this); the receiver reads the
// state current at delivery.
class VpnConnection : public QObject {
    Q_OBJECT
public:
    // Called at most once, on the main thread, with the provider's reply (nothing
    // when it answered without data or went away); never called when the
    // provider stays silent.
    using ResponseHandler = std::function<void(std::optional<QByteArray> response)>;

    VpnStatus status() const { return status_; }
    // When the tunnel last became connected; nothing while it is not up.
    std::optional<QDateTime> connectedDate() const { return connectedDate_; }
    // What the last tunnel's end, or the clean-up after it, left of the
    // network set-up; nothing once all of it is gone or a tunnel starts.
    std::optional<TunnelLeftover> leftover() const { return leftover_; }
    // Why the provider refused the last start, when another tunnel holds the
    // computer; nothing once a start is asked for or a tunnel is found running.
    std::optional<TunnelRefusal> refusal() const { return refusal_; }
    // The kill switch keeps this computer's traffic blocked after the tunnel
    // ended unasked under the on-demand rule, and nothing is bringing the
    // tunnel back. Changes are notified like a status.
    bool killSwitchHolds() const { return killSwitchHolds_; }

    // Asks the provider to bring the tunnel up with `options`. An error means
    // the request was refused; success means it was accepted, and the status
    // follows in notifications.
    virtual std::optional<NetextError> startVPNTunnel(const QVariantMap& options) = 0;
    // Asks the provider to take the tunnel down; the status follows in notifications.
    virtual void stopVPNTunnel() = 0;
    // Hands `message` to the running provider. An error means it was refused
    // and `handler` will never run.
    virtual std::optional<NetextError> sendProviderMessage(const QByteArray& message,
                                                           ResponseHandler handler) = 0;

protected:
    explicit VpnConnection(VpnSystem& system);

    // Why a tunnel cannot start for the configuration as stored (nothing: not
    // stored), or nothing when it can.
    static std::optional<NetextError> startRefusal(const std::optional<VpnConfiguration>& stored);

    // Records a transition and, unless told otherwise, posts its notification.
    // The connected date is kept only while connected or reasserting.
    void setStatus(VpnStatus status, std::optional<QDateTime> connectedDate = std::nullopt,
                   bool notify = true);
    // Records what an end left behind, and posts a notification when it changed.
    void setLeftover(std::optional<TunnelLeftover> leftover);
    // Records a refusal, and posts a notification when it changed.
    void setRefusal(std::optional<TunnelRefusal> refusal);
    // Records whether the kill switch holds, and posts a notification when it changed.
    void setKillSwitchHolds(bool holds);

private:
    void postNotification();

    QPointer<VpnSystem> system_;
    VpnStatus status_ = VpnStatus::invalid;
    std::optional<QDateTime> connectedDate_;
    std::optional<TunnelLeftover> leftover_;
    std::optional<TunnelRefusal> refusal_;
    bool killSwitchHolds_ = false;
};

} // namespace tovani::platform
