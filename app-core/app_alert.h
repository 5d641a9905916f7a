#pragma once

#include <QString>

#include <optional>
#include <variant>

#include "platform/netext/tunnel_refusal.h"

namespace tovani::app_core {

// The one alert the core model asks the screens to show.
struct AppAlert {
    struct DeviceLimit {
        qint64 limit = 0;
        bool operator==(const DeviceLimit&) const = default;
    };
    struct ConnectFailed {
        // No HTTP answer arrived.
        bool network = false;
        bool operator==(const ConnectFailed&) const = default;
    };
    struct Message {
        // Shown unchanged.
        QString text;
        bool operator==(const Message&) const = default;
    };
    struct SessionExpired {
        bool operator==(const SessionExpired&) const = default;
    };
    struct VpnPermission {
        bool operator==(const VpnPermission&) const = default;
    };
    // A tunnel's end left part of its network set-up, which may keep the
    // computer offline.
    struct LeftBehind {
        // Only the administrator can remove it, with `command` run as root;
        // else the user's next connect does.
        bool administrator = false;
        QString command;
        bool operator==(const LeftBehind&) const = default;
    };

    // A connect was refused: another tunnel holds this computer, and one runs
    // per computer. Nothing of this user's was set up.
    struct Refused {
        // The user whose tunnel it is, as the kernel names it; nothing when it names none.
        std::optional<uint> userId;
        // It is this user's own tunnel, started elsewhere.
        bool sameUser = false;
        // That tunnel runs; false: it ended and its set-up stays.
        bool live = true;
        // For an ended set-up, the administrator's command that removes it; else empty.
        QString command;
        bool operator==(const Refused&) const = default;
    };

    // The tunnel ended, nothing is bringing it back, and the kill switch of
    // "Always on" keeps the computer's traffic blocked: connect, or turn it off.
    struct KillSwitchHolds {
        bool operator==(const KillSwitchHolds&) const = default;
    };

    std::variant<DeviceLimit, ConnectFailed, Message, SessionExpired, VpnPermission, LeftBehind,
                 Refused, KillSwitchHolds>
        value;

    static AppAlert deviceLimit(qint64 limit) { return {DeviceLimit{limit}}; }
    static AppAlert connectFailed(bool network) { return {ConnectFailed{network}}; }
    static AppAlert message(QString text) { return {Message{std::move(text)}}; }
    static AppAlert sessionExpired() { return {SessionExpired{}}; }
    static AppAlert vpnPermission() { return {VpnPermission{}}; }
    static AppAlert leftBehindReconnect() { return {LeftBehind{false, {}}}; }
    static AppAlert leftBehindAdministrator(QString command) {
        return {LeftBehind{true, std::move(command)}};
    }
    static AppAlert killSwitchHolds() { return {KillSwitchHolds{}}; }

    static AppAlert refused(const platform::TunnelRefusal& refusal) {
        return {Refused{refusal.userId, refusal.sameUser, refusal.live, refusal.command}};
    }

    bool operator==(const AppAlert&) const = default;

    // The stable identifier: "devices", "connect-true"/"connect-false",
    // "msg-" and the text, "session", "permission", "left-reconnect" /
    // "left-administrator", "refused-live" / "refused-ended", "kill-switch". Also
    // the reason of the connect-failure event.
    QString id() const;
};

} // namespace tovani::app_core
