#pragma once

#include <QObject>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/runtime/clock.h"
#include "platform/netext/linux/linux_vpn_system.h"

namespace tovani::platform {

// Acts on the connect-on-demand rule as the system does: the tunnel of a
// configuration that connects on demand is started again when it ends without
// being asked to (its provider or engine died), after a pause that grows while
// it keeps failing and is cut short when the network returns. A stop some
// client asked for, or a configuration whose rule is off when the tunnel
// ends, leaves it down. The restart is an on-demand start (empty options):
// the provider resumes what it ran; a tunnel left down after an end nobody
// asked for has what it ran removed, as nothing will resume it (a stop asked
// for has its provider remove it). After `attempts` restarts in a row that
// did not bring it up it gives up, and records so for the app in the runtime
// folder (SupervisorRecord) until the tunnel is up again; the network's
// return starts a new round.
class OnDemandSupervisor final : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The pause before the first restart; it doubles up to the longest.
        Millis firstDelay = std::chrono::seconds(1);
        Millis longestDelay = std::chrono::minutes(1);
        // A tunnel up at least this long starts again from the first pause.
        Millis stableAfter = std::chrono::seconds(30);
        // Restarts in a row that do not bring the tunnel up before it gives up.
        int attempts = 5;
    };
    // Removes what the provider of configuration `identifier` kept of its
    // tunnel, giving the keychain's status; it blocks, and runs on the
    // keychain queue.
    using ForgetRunningState = std::function<int(const QString& identifier)>;

    // `forgetRunningState` empty: nothing is removed.
    OnDemandSupervisor(LinuxVpnSystem& system, Clock& clock, Options options,
                       ForgetRunningState forgetRunningState = {}, QObject* parent = nullptr);

    // Reads the configurations and follows their tunnels. At login, those
    // that connect on demand and are down are started at once.
    QCoro::Task<void> begin(bool atLogin);
    // Restarts waiting for their pause happen now.
    void networkReturned();

signals:
    // A followed tunnel ended; `restarting` tells whether it is brought back.
    void tunnelEnded(const QString& identifier, bool restarting);
    // The restarts of a tunnel did not bring it up; none follows.
    void gaveUp(const QString& identifier);
    // No configuration connects on demand any more.
    void idle();

private:
    struct Watch {
        QPointer<LinuxVpnConnection> connection;
        // Seen up (or started) since its last end.
        bool up = false;
        std::optional<Millis> connectedSince;
        Millis delay{};
        std::unique_ptr<TimerHandle> restart;
        // Restarts since the tunnel was last connected.
        int restarts = 0;
        bool gaveUp = false;
    };

    static QCoro::Task<void> follow(QPointer<OnDemandSupervisor> self, bool atLogin);
    static QCoro::Task<void> decide(QPointer<OnDemandSupervisor> self, QString identifier,
                                    bool requested);
    static QCoro::Task<void> restart(QPointer<OnDemandSupervisor> self, QString identifier);
    // Removes what the tunnel ran, unless it is up again meanwhile.
    static QCoro::Task<void> forget(QPointer<OnDemandSupervisor> self, QString identifier);
    void onStatus(VpnConnection* connection);
    void scheduleRestart(const QString& identifier);
    // Records the give-up for the app, or withdraws it.
    void recordGaveUp(const QString& identifier, Watch& watch, bool gaveUp);

    LinuxVpnSystem& system_;
    Clock& clock_;
    Options options_;
    ForgetRunningState forgetRunningState_;
    std::map<QString, Watch> watches_;
};

} // namespace tovani::platform
