#pragma once

#include <QJsonObject>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>

#include "platform/runtime/clock.h"
#include "platform/netext/wire/provider_channel.h"
#include "platform/netext/vpn_configuration.h"
#include "platform/netext/linux/clean_up_schedule.h"
#include "platform/netext/linux/provider_installation.h"
#include "platform/netext/vpn_connection.h"

namespace tovani::platform {

// A configuration's tunnel session on Linux: the provider program runs
// detached (it outlives the app) and listens on a socket named after the
// configuration; this object launches it, or finds it already running, and
// follows its status over that socket. A provider whose socket belongs to
// another user is never talked to.
//
// What an ended tunnel left of the network set-up only the provider program's
// clean-up run removes; CleanUpSchedule runs it, one at a time, and shows and
// retries what stays. It is asked for when no provider answers at the first
// settle, when the on-demand rule goes off, when a followed tunnel ends
// unasked (or leaves something) with the rule off, and when the configuration
// goes; never after a start the provider refused because another tunnel holds
// the computer, which set nothing up.
class LinuxVpnConnection final : public VpnConnection {
    Q_OBJECT
public:
    struct Environment {
        QString socketPath;
        // Private folder holding the socket; made private before each launch.
        QString runtimeFolder;
        // Empty: chosen at each start (ProviderInstallation::choose); else this
        // program, with the engine the environment names.
        QString providerProgram;
        // Where the provider keeps its own small state.
        QString stateFolder;
        Clock* clock = nullptr;
        uint peerUserId = 0;
        // Takes the provider's output and errors; empty: the journal.
        QString helperLog;
        // The supervisor's own connection: a tunnel's end reads as it is.
        bool supervising = false;
    };

    LinuxVpnConnection(VpnSystem& system, Environment environment);
    ~LinuxVpnConnection() override;

    // The configuration as now stored: finds a running provider when none is
    // followed yet, and settles the status (disconnected when none runs).
    QCoro::Task<void> configurationStored(VpnConfiguration configuration);
    // The configuration left the preferences: its tunnel is stopped, what a
    // dead one left is removed, and the status becomes invalid.
    void configurationRemoved();

    std::optional<NetextError> startVPNTunnel(const QVariantMap& options) override;
    void stopVPNTunnel() override;
    std::optional<NetextError> sendProviderMessage(const QByteArray& message,
                                                   ResponseHandler handler) override;

    // Whether the last tunnel followed ended because some client asked it to
    // stop; false after a crash or an end of its own.
    bool lastEndWasRequested() const { return lastEndRequested_; }

private:
    static QCoro::Task<void> settle(QPointer<LinuxVpnConnection> self);
    static QCoro::Task<bool> attach(QPointer<LinuxVpnConnection> self);
    static QCoro::Task<void> launch(QPointer<LinuxVpnConnection> self, QJsonObject options,
                                    qint64 pid);

    // The provider program to run, and why no tunnel can run with it, if so.
    ProviderInstallation::Choice providerChoice() const;
    CleanUpSchedule::Hooks cleanUpHooks();
    // Starts one clean-up run of the provider program.
    CleanUpSchedule::Start startCleanUp(std::function<void(int exitStatus)> ended);
    // Asks for a clean-up after an end, and starts it unless one runs.
    void cleanUpAfterEnd();
    // A provider answers or starts: what earlier tunnels left is its start's
    // to remove, and no refusal holds any more.
    void forgetCleanUp();
    // What stays is shown and tried again while nothing else can remove it.
    bool retriesCleanUp() const;
    // Where the provider program's reasons can be read.
    QString providerLogPlace() const;
    // Keeps the file that tells the provider the on-demand rule is on.
    void markOnDemand(bool onDemand);
    void onFrame(const QJsonObject& frame);
    // A down state's refusal, when another tunnel holds the computer.
    TunnelRefusal refusalOf(const QJsonObject& refusedBy) const;
    void onClosed();
    void applyProviderStatus(int rawStatus, const QJsonValue& connectedDate);
    // No provider answers: disconnected, or connecting while the supervisor
    // brings back a tunnel that ended unasked under the on-demand rule, whose
    // filter the kill switch keeps meanwhile.
    void showDown();
    // A followed tunnel ended: whether the kill switch kept its filter.
    void noteEnd();
    void requestStop();
    void forgetChannel();
    // Tells each waiting sender that no answer comes.
    static void answerNothing(std::map<qint64, ResponseHandler> handlers);

    Environment environment_;
    Clock& clock_;
    std::optional<VpnConfiguration> stored_;
    QPointer<ProviderChannel> channel_;
    bool launching_ = false;
    bool attaching_ = false;
    bool stopRequested_ = false;
    bool lastEndRequested_ = false;
    qint64 nextMessageId_ = 1;
    std::map<qint64, ResponseHandler> handlers_;
    std::unique_ptr<TimerHandle> stopDeadline_;
    CleanUpSchedule cleanUp_;
    // The last tunnel ended unasked under the rule (or the supervisor gave
    // it up): its filter stays until a provider runs or the rule goes off.
    bool killSwitchKept_ = false;
    // While the supervisor brings the tunnel back: looks for its provider, and
    // for the supervisor giving up or going away.
    std::unique_ptr<TimerHandle> restartCheck_;
};

} // namespace tovani::platform
