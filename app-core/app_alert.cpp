/*
 * Turns the alert held in the variant into its identifier by visiting it with one lambda per
 * alternative; a new alternative without a lambda fails to compile.
 */
#include "app-core/app_alert.h"

namespace tovani::app_core {

namespace {
// Inherits from every lambda passed in and exposes all their call operators, so overload
// resolution picks the one for the held type.
template <typename... F> struct Overloaded : F... { using F::operator()...; };
template <typename... F> Overloaded(F...) -> Overloaded<F...>;
} // namespace

QString AppAlert::id() const {
    return std::visit(
        Overloaded{
            [](const DeviceLimit&) { return QStringLiteral("devices"); },
            [](const ConnectFailed& failed) {
                return failed.network ? QStringLiteral("connect-true")
                                      : QStringLiteral("connect-false");
            },
            [](const Message& message) { return QStringLiteral("msg-") + message.text; },
            [](const SessionExpired&) { return QStringLiteral("session"); },
            [](const VpnPermission&) { return QStringLiteral("permission"); },
            [](const LeftBehind& left) {
                // The command stays out of the identifier, so alerts with different commands share
                // it although operator== tells them apart.
                return left.administrator ? QStringLiteral("left-administrator")
                                          : QStringLiteral("left-reconnect");
            },
            [](const Refused& refused) {
                return refused.live ? QStringLiteral("refused-live")
                                    : QStringLiteral("refused-ended");
            },
            [](const KillSwitchHolds&) { return QStringLiteral("kill-switch"); },
        },
        value);
}

} // namespace tovani::app_core
