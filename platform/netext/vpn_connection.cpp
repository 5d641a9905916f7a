/*
 * Keeps the state of one tunnel session and announces its changes through the VpnSystem. Each
 * setter first compares with the recorded value, then stores the new one, then queues a
 * notification, so repeating a value is silent and a receiver finds the new state in place.
 */
#include "platform/netext/vpn_connection.h"

#include "platform/netext/vpn_system.h"

namespace tovani::platform {

VpnConnection::VpnConnection(VpnSystem& system) : QObject(&system), system_(&system) {}

std::optional<NetextError>
VpnConnection::startRefusal(const std::optional<VpnConfiguration>& stored) {
    // This test comes first because the later ones dereference `stored`.
    if (!stored) {
        return NetextError{NetextError::Code::configurationStale,
                           QStringLiteral("The VPN configuration is not saved.")};
    }
    if (!stored->enabled) {
        return NetextError{NetextError::Code::configurationDisabled,
                           QStringLiteral("The VPN configuration is disabled.")};
    }
    if (!stored->protocolConfiguration ||
        stored->protocolConfiguration->providerBundleIdentifier.isEmpty()) {
        return NetextError{NetextError::Code::configurationInvalid,
                           QStringLiteral("The VPN configuration names no tunnel provider.")};
    }
    return std::nullopt;
}

void VpnConnection::setStatus(VpnStatus status, std::optional<QDateTime> connectedDate,
                              bool notify) {
    // Dropping the date before the comparison makes a repeated "disconnected" with a stray date
    // count as no change.
    if (status != VpnStatus::connected && status != VpnStatus::reasserting) {
        connectedDate.reset();
    }
    if (status == status_ && connectedDate == connectedDate_) {
        return;
    }
    const bool transition = status != status_;
    status_ = status;
    connectedDate_ = connectedDate;
    // A new date under an unchanged status is stored without a notification.
    if (transition && notify) {
        postNotification();
    }
}

void VpnConnection::setLeftover(std::optional<TunnelLeftover> leftover) {
    if (leftover == leftover_) {
        return;
    }
    leftover_ = std::move(leftover);
    postNotification();
}

void VpnConnection::setRefusal(std::optional<TunnelRefusal> refusal) {
    if (refusal == refusal_) {
        return;
    }
    refusal_ = std::move(refusal);
    postNotification();
}

void VpnConnection::setKillSwitchHolds(bool holds) {
    if (holds == killSwitchHolds_) {
        return;
    }
    killSwitchHolds_ = holds;
    postNotification();
}

void VpnConnection::postNotification() {
    if (!system_) {
        return;
    }
    // Queued, so receivers never run inside a setter. Posts are not merged: a status and a
    // leftover set in one turn give two signals, both seeing the final state. The pointers are
    // checked again at delivery because either object may be gone by then.
    QMetaObject::invokeMethod(
        system_,
        [system = system_, connection = QPointer<VpnConnection>(this)] {
            if (system && connection) {
                emit system->statusDidChange(connection);
            }
        },
        Qt::QueuedConnection);
}

} // namespace tovani::platform
