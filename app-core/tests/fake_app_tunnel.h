#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "app-core/app_tunnel.h"
#include "platform/runtime/clock.h"

namespace tovani::app_core::testing {

// A tunnel that behaves like the system's on a (virtual) clock: a start goes
// connecting at once and connected after `connectDelay`; a stop goes down
// after `stopDelay`. Every operation is recorded in `calls`.
class FakeAppTunnel final : public AppTunnel {
public:
    explicit FakeAppTunnel(platform::Clock& clock) : clock_(clock) {}

    // Behaviour.
    bool managerInstalled = true;
    bool prepareResult = true;
    std::optional<TunnelStartError> startError;
    // Nothing: the tunnel never reports connected after a start.
    std::optional<platform::Millis> connectDelay = platform::Millis(500);
    // Nothing: the provider stays silent and the tunnel never goes down.
    std::optional<platform::Millis> stopDelay = platform::Millis(100);
    // What a stop leaves behind when the tunnel goes down.
    std::optional<platform::TunnelLeftover> stopLeftover;
    // Configurations whose engine does not run, so a probe finds nothing to probe.
    QStringList deadConfigs;
    TrafficBytes traffic;
    qint64 blocked = 0;
    QList<QJsonObject> events;
    // What activeConfig() answers; the running configuration when not set.
    std::optional<QString> activeConfigOverride;
    // How long the user takes to approve the configuration, and the provider
    // to answer activeConfig().
    platform::Millis prepareDelay{0};
    platform::Millis activeConfigDelay{0};
    // How long the provider takes to take new fallbacks.
    platform::Millis setFallbacksDelay{0};

    // Record.
    QStringList calls;
    QString config;
    QStringList fallbacks;
    std::optional<bool> onDemand;
    // Every value setOnDemand() wrote, in order.
    QList<bool> onDemandWrites;
    std::optional<qint64> failoverEventsAfter;

    // Changes the status as the system would, telling the handler.
    void setStatus(platform::VpnStatus status) {
        status_ = status;
        if (status == platform::VpnStatus::connected && !connectedAt_) {
            connectedAt_ = clock_.date();
        }
        if (!platform::isActive(status)) {
            connectedAt_.reset();
        }
        if (handler_) {
            handler_(status);
        }
    }
    // The kill switch starts or stops holding, as the system would tell it.
    void setKillSwitchHolds(bool holds) {
        killSwitchHolds_ = holds;
        if (handler_) {
            handler_(status_);
        }
    }
    // What the last end left behind changes, as the system would tell it.
    void setLeftover(std::optional<platform::TunnelLeftover> leftover) {
        leftover_ = std::move(leftover);
        if (handler_) {
            handler_(status_);
        }
    }
    int count(const QString& call) const { return int(calls.count(call)); }

    platform::VpnStatus status() const override { return status_; }
    std::optional<QDateTime> connectedAt() const override { return connectedAt_; }
    std::optional<platform::TunnelLeftover> leftover() const override { return leftover_; }
    bool killSwitchHolds() const override { return killSwitchHolds_; }
    bool hasManager() const override { return managerInstalled; }
    const StatusHandler& onStatusChange() const override { return handler_; }
    void setOnStatusChange(StatusHandler handler) override { handler_ = std::move(handler); }

    QCoro::Task<void> refresh() override {
        calls.append(QStringLiteral("refresh"));
        if (handler_) {
            handler_(status_);
        }
        co_return;
    }
    QCoro::Task<bool> prepare() override {
        calls.append(QStringLiteral("prepare"));
        if (prepareDelay > platform::Millis(0)) {
            co_await clock_.sleep(prepareDelay);
        }
        if (prepareResult) {
            managerInstalled = true;
        }
        co_return prepareResult;
    }
    QCoro::Task<std::optional<TunnelStartError>> start(QString newConfig, QStringList newFallbacks,
                                                       bool newOnDemand) override {
        calls.append(QStringLiteral("start"));
        if (startError) {
            co_return startError;
        }
        config = newConfig;
        fallbacks = newFallbacks;
        onDemand = newOnDemand;
        pending_.reset();
        leftover_.reset();
        setStatus(platform::VpnStatus::connecting);
        if (connectDelay) {
            pending_ = clock_.schedule(*connectDelay,
                                       [this] { setStatus(platform::VpnStatus::connected); });
        }
        co_return std::nullopt;
    }
    QCoro::Task<void> reload(QString newConfig, QStringList newFallbacks) override {
        calls.append(QStringLiteral("reload"));
        if (isActive()) {
            config = newConfig;
            fallbacks = newFallbacks;
        }
        co_return;
    }
    QCoro::Task<void> setFallbacks(QStringList newFallbacks) override {
        calls.append(QStringLiteral("setFallbacks"));
        fallbacks = newFallbacks;
        if (setFallbacksDelay > platform::Millis(0)) {
            co_await clock_.sleep(setFallbacksDelay);
        }
    }
    QCoro::Task<void> stop() override {
        calls.append(QStringLiteral("stop"));
        goDown();
        co_return;
    }
    QCoro::Task<void> setOnDemand(bool enabled) override {
        calls.append(QStringLiteral("setOnDemand"));
        onDemand = enabled;
        onDemandWrites.append(enabled);
        co_return;
    }
    QCoro::Task<void> remove() override {
        calls.append(QStringLiteral("remove"));
        managerInstalled = false;
        goDown();
        co_return;
    }
    QCoro::Task<bool> isRunning() override {
        co_return (status_ == platform::VpnStatus::connected ||
                   status_ == platform::VpnStatus::reasserting) &&
            !deadConfigs.contains(config);
    }
    QCoro::Task<QString> activeConfig() override {
        if (activeConfigDelay > platform::Millis(0)) {
            co_await clock_.sleep(activeConfigDelay);
        }
        co_return isActive() ? activeConfigOverride.value_or(config) : QString();
    }
    QCoro::Task<TrafficBytes> trafficBytes() override { co_return traffic; }
    QCoro::Task<qint64> blockedBytes() override { co_return blocked; }
    QCoro::Task<QList<QJsonObject>> failoverEvents(qint64 after) override {
        failoverEventsAfter = after;
        co_return events;
    }

private:
    void goDown() {
        pending_.reset();
        if (!isActive() && status_ != platform::VpnStatus::disconnecting) {
            return;
        }
        if (!stopDelay) {
            setStatus(platform::VpnStatus::disconnecting);
            return;
        }
        setStatus(platform::VpnStatus::disconnecting);
        pending_ = clock_.schedule(*stopDelay, [this] {
            leftover_ = stopLeftover;
            setStatus(platform::VpnStatus::disconnected);
        });
    }

    platform::Clock& clock_;
    platform::VpnStatus status_ = platform::VpnStatus::disconnected;
    std::optional<QDateTime> connectedAt_;
    std::optional<platform::TunnelLeftover> leftover_;
    bool killSwitchHolds_ = false;
    StatusHandler handler_;
    std::unique_ptr<platform::TimerHandle> pending_;
};

} // namespace tovani::app_core::testing
