#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "platform/runtime/clock.h"
#include "platform/netext/vpn_status.h"
#include "provider/failover_log.h"
#include "provider/running_state_store.h"
#include "provider/tunnel_engine.h"
#include "provider/tunnel_network.h"
#include "tunnel-shared/vpn_persisted_state.h"

namespace tovani::provider {

// The tunnel provider's own logic: it takes the start options, runs the
// engine on the configuration, fails over to the next fallback by itself when
// the engine refuses a configuration (before the host network is set up for
// it), cannot start or stops, and answers the app's messages. Before the
// tunnel shows as up, and every few seconds while it is, it checks that its
// network set-up is still in place, and ends it, as an end nobody asked for,
// when part of it was removed from outside.
class PacketTunnelProvider final : public QObject {
    Q_OBJECT
public:
    // Reads the state that start options of the reference form point to:
    // the state, or why it cannot be read. It runs on the keychain queue.
    using SharedStateLoader =
        std::function<std::variant<tunnel_shared::VpnPersistedState, QString>()>;

    // `engine` nothing: no engine is available, for the reason `engineProblem`.
    // `network`: the host network set-up around the engine's device, whose
    // filter also guards the engine's local ports; nothing for an engine that
    // attaches to no device (the simulated one).
    PacketTunnelProvider(platform::Clock& clock, FailoverLog& failovers,
                         std::unique_ptr<TunnelEngine> engine, QString engineProblem,
                         SharedStateLoader sharedState,
                         std::unique_ptr<TunnelNetwork> network = nullptr,
                         QObject* parent = nullptr);
    ~PacketTunnelProvider() override;

    // Connecting until the tunnel is up; disconnected once it ended for good.
    platform::VpnStatus status() const { return status_; }
    std::optional<QDateTime> connectedDate() const { return connectedDate_; }
    // Why the tunnel ended, when it ended on its own.
    QString reason() const { return reason_; }
    bool hasStarted() const { return started_; }
    // Whether the tunnel ended because a client asked it to stop.
    bool endedByRequest() const { return endedByRequest_; }
    // What the end left of the tunnel's network set-up, if anything.
    const std::optional<TunnelNetwork::LeftBehind>& leftBehind() const { return leftBehind_; }
    // The tunnel that held the computer's network set-up when this one's set-up was refused.
    const std::optional<TunnelNetwork::Holder>& refusedBy() const { return refusedBy_; }

    // Keeps what the tunnel runs in `store` (nothing: kept nowhere), so that a
    // start with empty options, the on-demand start, resumes it. The store is
    // used on the keychain queue; the tunnel shows as up once the state is
    // kept, or after a short wait without it. A write the keychain refuses is
    // logged with its reason.
    void keepRunningState(const RunningStateStore* store) { runningState_ = store; }

    // Only the first call counts. Empty options resume the kept state; they and
    // options of the reference form are read on the keychain queue first.
    void startTunnel(const QJsonObject& options);
    void stopTunnel(const QString& reason = {});
    // A client's stop: the kept state goes, and nothing brings the tunnel back.
    // The tunnel ends once the engine stopped and the keychain removed it, or
    // a few seconds after the stop with the removal still waiting.
    void stopByRequest();
    // The removal a stop asked for still waits for the keychain; it tells
    // `runningStateSettled` when it ends, done or not.
    bool isRemovingRunningState() const { return removingState_; }
    // The reply to one message (a JSON object), or nothing for a message it
    // does not know or cannot read.
    QCoro::Task<std::optional<QByteArray>> handleAppMessage(QByteArray message);

signals:
    void statusChanged();
    // A keep or the removal of the running state ended, done or not.
    void runningStateSettled();

private:
    static QCoro::Task<> readThenRun(QPointer<PacketTunnelProvider> self, QJsonObject options);
    // Runs the tunnel on `state`, or ends it for the reason it holds.
    void run(std::variant<tunnel_shared::VpnPersistedState, QString> state);
    static QCoro::Task<> bringUp(QPointer<PacketTunnelProvider> self, quint64 generation);
    static QCoro::Task<> saveRunningState(QPointer<PacketTunnelProvider> self,
                                          RunningStateStore store,
                                          tunnel_shared::VpnPersistedState state);
    // Waits for the keeps asked for so far, for a short while at most; false
    // when the provider went away.
    static QCoro::Task<bool> awaitKeptState(QPointer<PacketTunnelProvider> self);
    static QCoro::Task<> removeRunningState(QPointer<PacketTunnelProvider> self,
                                            RunningStateStore store);
    // Ends the tunnel of `generation` once the running state is removed, or at
    // the removal's deadline.
    static QCoro::Task<> endOnceRemoved(QPointer<PacketTunnelProvider> self, quint64 generation);
    static QCoro::Task<> takeDown(QPointer<PacketTunnelProvider> self, quint64 generation);
    static QCoro::Task<std::optional<QByteArray>> answer(QPointer<PacketTunnelProvider> self,
                                                         QByteArray message);
    static QCoro::Task<> reload(QPointer<PacketTunnelProvider> self, QString config,
                                QStringList fallbacks);
    void onEngineDied(const QString& reason);
    // Ends the tunnel when the kernel shows part of its set-up removed; true then.
    bool endIfSetUpRemoved();
    // Sets the host network up for the active configuration; why not, or nothing.
    std::optional<QString> prepareNetwork();
    // Moves to the next fallback, recording the failover; false (and the
    // tunnel ended) when none is left.
    bool failOver(const QString& reason);
    void end(const QString& reason);
    void setStatus(platform::VpnStatus status);
    void keepState();

    platform::Clock& clock_;
    FailoverLog& failovers_;
    std::unique_ptr<TunnelEngine> engine_;
    std::unique_ptr<TunnelNetwork> network_;
    QString engineProblem_;
    SharedStateLoader sharedState_;
    platform::VpnStatus status_ = platform::VpnStatus::connecting;
    std::optional<QDateTime> connectedDate_;
    QString reason_;
    std::optional<TunnelNetwork::LeftBehind> leftBehind_;
    std::optional<TunnelNetwork::Holder> refusedBy_;
    bool started_ = false;
    bool forgotten_ = false;
    bool endedByRequest_ = false;
    // The removal a stop asked for has not answered yet.
    bool removingState_ = false;
    // When a tunnel whose removal has not answered ends all the same.
    platform::Millis removeDeadline_{};
    const RunningStateStore* runningState_ = nullptr;
    QString activeConfig_;
    QStringList fallbacks_;
    // Bumped by every start, reload, failover and stop: older runs see it and give up.
    quint64 generation_ = 0;
    quint64 keepsAsked_ = 0;
    quint64 keepsSettled_ = 0;
    // Checks, while the tunnel is up, that its network set-up is still in place.
    std::unique_ptr<platform::TimerHandle> setUpCheck_;
};

// The state the start options carry: inline, or in the shared state their
// reference form points to (read through `sharedState`, which is empty when this
// provider cannot read one). Else why the tunnel cannot start with them.
std::variant<tunnel_shared::VpnPersistedState, QString>
stateFromStartOptions(const QJsonObject& options,
                      const PacketTunnelProvider::SharedStateLoader& sharedState);

} // namespace tovani::provider
