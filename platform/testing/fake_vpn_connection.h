#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>

#include <memory>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/netext/vpn_configuration.h"
#include "platform/netext/vpn_connection.h"

namespace tovani::platform {

class FakeVpnSystem;

// A scriptable tunnel session for tests. Status changes follow scripts on the
// injected clock; notifications are posted to the event loop like the real
// ones, so a test processes events after advancing the clock. Every start
// option, stop and message is recorded.
class FakeVpnConnection final : public VpnConnection {
    Q_OBJECT
public:
    // One status change, `delay` after the previous step (or the script's start).
    struct Step {
        Millis delay{0};
        VpnStatus status = VpnStatus::invalid;
    };

    // How the provider answers a message.
    struct Reply {
        enum class Kind { answer, silence, refusal };
        Kind kind = Kind::answer;
        // Nothing: answered without data.
        std::optional<QByteArray> data;
        // Zero: delivered from the event loop; else after this much clock time.
        Millis delay{0};

        static Reply json(const QJsonObject& object, Millis delay = Millis(0));
        static Reply bytes(std::optional<QByteArray> data, Millis delay = Millis(0));
        static Reply silence();
        static Reply refusal();
    };

    FakeVpnConnection(FakeVpnSystem& system, Clock& clock);

    std::optional<NetextError> startVPNTunnel(const QVariantMap& options) override;
    void stopVPNTunnel() override;
    std::optional<NetextError> sendProviderMessage(const QByteArray& message,
                                                   ResponseHandler handler) override;

    // Scripts. By default a start goes connecting at once and connected 1 s
    // later, and a stop goes disconnected 1 s later. A stop always goes
    // disconnecting at once, before its script runs.
    void setStartScript(QList<Step> steps) { startScript_ = std::move(steps); }
    void setStopScript(QList<Step> steps) { stopScript_ = std::move(steps); }
    // Runs `steps` now, replacing any script still running.
    void runScript(const QList<Step>& steps);
    // Changes the status at once (with its notification).
    void simulateStatus(VpnStatus status);
    // The last end left this behind (with its notification); a start forgets it.
    void simulateLeftover(std::optional<TunnelLeftover> leftover) {
        setLeftover(std::move(leftover));
    }
    // The provider refuses the start because another tunnel holds the
    // computer: the status goes disconnected with `refusal` (with its
    // notification); a start forgets it.
    void simulateRefusal(TunnelRefusal refusal) {
        setRefusal(std::move(refusal));
        simulateStatus(VpnStatus::disconnected);
    }
    // Starts fail with `error` from now on (nothing: they succeed again).
    void setStartError(std::optional<NetextError> error) { startError_ = std::move(error); }

    // Answers for messages with this "action", from now on.
    void setReply(const QString& action, Reply reply) { replies_[action] = std::move(reply); }
    // A one-time answer for the next message with this "action", before any set by setReply.
    void pushReply(const QString& action, Reply reply) { queued_[action].append(reply); }

    // The provider failed over by itself: records `event` (answered to
    // "failoverEvents" when its "sequence" is above "after"), makes
    // `activeConfig` the text answered to "activeConfig", and runs `steps`
    // (none: the status is left alone).
    void injectFailover(const QJsonObject& event, const QString& activeConfig,
                        const QList<Step>& steps = {{Millis(0), VpnStatus::reasserting},
                                                    {Millis(0), VpnStatus::connected}});

    // What the app did.
    QList<QVariantMap> startOptions() const { return startOptions_; }
    int stopCount() const { return stopCount_; }
    QList<QByteArray> messages() const { return messages_; }
    // The "action" of every message, in order.
    QStringList messageActions() const;

    // Used by FakeVpnSystem: the configuration as stored, or nothing once removed.
    void setStored(std::optional<VpnConfiguration> configuration, bool notify);

private:
    Reply replyFor(const QJsonObject& message);
    Reply defaultReply(const QJsonObject& message) const;
    void apply(VpnStatus status);

    Clock& clock_;
    std::optional<VpnConfiguration> stored_;
    QList<Step> startScript_;
    QList<Step> stopScript_;
    std::vector<std::unique_ptr<TimerHandle>> scriptTimers_;
    std::vector<std::unique_ptr<TimerHandle>> replyTimers_;
    std::optional<NetextError> startError_;
    QMap<QString, Reply> replies_;
    QMap<QString, QList<Reply>> queued_;
    QString activeConfig_;
    QJsonArray failoverEvents_;
    QList<QVariantMap> startOptions_;
    int stopCount_ = 0;
    QList<QByteArray> messages_;
};

} // namespace tovani::platform
