/*
 * Keeps the connection model in step with the tunnel on each poll tick and finds the public
 * addresses in use. A poll first takes over the tunnel's status, then, when connected and not
 * syncing, reads the traffic counters and finally adopts a fail-over the tunnel made by itself. A
 * new connection or an adopted fail-over starts a lookup of the exit address, which cancels the
 * lookup before it. The coroutines hold a QPointer and test it after each wait before touching the
 * model, since the model may be destroyed while they are suspended.
 */
#include "app-core/app_core_model.h"

#include "app-core/seconds.h"

#include <QJsonValue>

#include <array>

#include "platform/runtime/async.h"
#include "platform/runtime/json_number.h"
#include "platform/runtime/saturating.h"

namespace tovani::app_core {

using namespace std::chrono_literals;

namespace {

// The waits before each geolocation attempt: the exit address takes a moment
// to show once the tunnel is up.
constexpr std::array<platform::Millis, 5> kGeoDelays{1200ms, 2s, 4s, 8s, 15s};

// Bytes since the previous sample; a counter that went backwards started again
// from zero, so its whole value is new.
qint64 counterDelta(qint64 previous, qint64 current) {
    // With 5000 before and 300 now the result is 300, not -4700.
    if (current < previous) {
        return current;
    }
    return platform::saturatingSubtract(current, previous);
}

} // namespace

QCoro::Task<void> AppCoreModel::poll() {
    if (polling_ || connecting_) {
        co_return;
    }
    // Stays set across the waits below, so a tick that comes while this one is still suspended
    // returns at once and no sample is counted twice.
    polling_ = true;
    QPointer<AppCoreModel> self(this);
    // Comes before the phase test, so a tunnel that has just come up gets its first tick and
    // traffic sample in this same poll.
    applyTunnelStatus();
    if (phase_ == Phase::connected && !syncing_) {
        if (onConnectedTick) {
            onConnectedTick(toSeconds(pollInterval));
        }
        co_await updateTraffic();
        if (!self) {
            // Once the model is gone there is no polling_ to reset, so this return leaves it
            // alone.
            co_return;
        }
        co_await pollFailoverEvents();
        if (!self) {
            co_return;
        }
    }
    polling_ = false;
}

void AppCoreModel::applyTunnelStatus() {
    // Both calls come before the early return below, so their alerts also follow the tunnel while
    // the phase is disconnecting.
    applyTunnelLeftover();
    applyKillSwitch();
    // The connect and disconnect flows set the phase themselves.
    if (connecting_ || phase_ == Phase::disconnecting) {
        return;
    }
    switch (tunnel_->status()) {
    case platform::VpnStatus::invalid:
    case platform::VpnStatus::disconnected:
        if (phase_ == Phase::disconnected) {
            return;
        }
        enterDisconnected();
        return;
    case platform::VpnStatus::connecting:
    case platform::VpnStatus::reasserting:
        // Reasserting leaves a connected phase as it is; a status of connecting takes the phase
        // back from connected.
        if (phase_ == Phase::disconnected) {
            setPhase(Phase::connecting);
        } else if (phase_ == Phase::connected &&
                   tunnel_->status() == platform::VpnStatus::connecting) {
            // Brought up again from the start (the always-on tunnel after its
            // end), not a fail-over within the running tunnel: it is not up.
            setPhase(Phase::connecting);
            // Cleared with the speeds, so nothing of the ended connection is shown; the connected
            // case sets a new time when the tunnel is up again.
            setConnectedAt(std::nullopt);
            setDownBps(0);
            setUpBps(0);
        }
        return;
    case platform::VpnStatus::connected:
        if (phase_ == Phase::connected) {
            return;
        }
        setPhase(Phase::connected);
        setConnectedAt(tunnelConnectedAtOrNow());
        // Without this the first sample of the new connection would be measured against the
        // counters of the one before.
        lastTraffic_.reset();
        startGeoLookup(true);
        return;
    default:
        return;
    }
}

void AppCoreModel::applyTunnelLeftover() {
    const auto leftover = tunnel_->leftover();
    // Acts on a change alone, so the alert is raised once and not again on each poll.
    if (leftover == shownLeftover_) {
        return;
    }
    shownLeftover_ = leftover;
    if (leftover) {
        setAlert(leftover->remedy == platform::TunnelLeftover::Remedy::administrator
                     ? AppAlert::leftBehindAdministrator(leftover->command)
                     : AppAlert::leftBehindReconnect());
    } else if (alert_ && std::holds_alternative<AppAlert::LeftBehind>(alert_->value)) {
        // Takes away an alert of its own kind; one raised for another reason stays.
        setAlert(std::nullopt);
    }
}

void AppCoreModel::applyKillSwitch() {
    const bool holds = tunnel_->killSwitchHolds();
    if (holds == killSwitchHolds_) {
        return;
    }
    killSwitchHolds_ = holds;
    emit killSwitchHoldsChanged();
    if (holds) {
        setAlert(AppAlert::killSwitchHolds());
    } else if (alert_ && std::holds_alternative<AppAlert::KillSwitchHolds>(alert_->value)) {
        setAlert(std::nullopt);
    }
}

QCoro::Task<void> AppCoreModel::updateTraffic() {
    QPointer<AppCoreModel> self(this);
    const TrafficBytes traffic = co_await tunnel_->trafficBytes();
    if (!self) {
        co_return;
    }
    // A reading of zero both ways is skipped and keeps the previous sample, speeds and session
    // totals.
    if (traffic.up > 0 || traffic.down > 0) {
        // The first sample just sets the baseline: bytes counted before it enter neither the
        // speeds nor the session totals.
        if (lastTraffic_) {
            const qint64 up = counterDelta(lastTraffic_->up, traffic.up);
            const qint64 down = counterDelta(lastTraffic_->down, traffic.down);
            // One poll tick apart.
            setUpBps(double(up) / toSeconds(pollInterval));
            setDownBps(double(down) / toSeconds(pollInterval));
            setSessionUp(platform::saturatingAdd(sessionUp_, up));
            setSessionDown(platform::saturatingAdd(sessionDown_, down));
        }
        lastTraffic_ = traffic;
    }

    const qint64 blocked = co_await tunnel_->blockedBytes();
    if (!self || blocked <= 0) {
        co_return;
    }
    // As with the traffic, the first reading is a baseline. If it is 40 and the next is 55, the
    // lifetime total grows by 15.
    if (lastBlocked_) {
        const qint64 delta = counterDelta(*lastBlocked_, blocked);
        settings_->setBlockedBytesLifetime(
            platform::saturatingAdd(settings_->blockedBytesLifetime(), delta));
    }
    lastBlocked_ = blocked;
}

QCoro::Task<void> AppCoreModel::pollFailoverEvents() {
    QPointer<AppCoreModel> self(this);
    const QList<QJsonObject> events =
        co_await tunnel_->failoverEvents(settings_->nativeFailoverSequence());
    if (!self || events.isEmpty()) {
        co_return;
    }
    for (const QJsonObject& event : events) {
        const auto sequence = platform::jsonInt64(event.value(QStringLiteral("sequence")));
        // The stored number moves forward only, whatever order the events come in: from 7, events
        // 9 and 8 leave it at 9. It is saved before the checks below, so the next poll asks from
        // there even when this one adopts nothing.
        if (sequence && *sequence > settings_->nativeFailoverSequence()) {
            settings_->setNativeFailoverSequence(*sequence);
        }
    }
    if (!session_) {
        co_return;
    }

    const QString active = co_await tunnel_->activeConfig();
    // A sync or connect that started meanwhile owns the primary link.
    if (!self || active.isEmpty() || syncing_ || connecting_ || !session_) {
        co_return;
    }
    QStringList candidates;
    if (session_->configLink) {
        candidates.append(*session_->configLink);
    }
    candidates.append(session_->configCandidates);
    // A changed list of links empties configs_, so nothing built for the earlier list is kept.
    if (candidates != pollCandidates_) {
        configs_.clear();
        pollCandidates_ = candidates;
    }
    std::optional<QString> match;
    for (const QString& candidate : candidates) {
        // The tunnel reports a configuration, not a link, so each link is built and compared. A
        // link that does not build gives no value and matches nothing. The session's own link
        // comes first and wins when two links build the same text.
        if (tryMakeConfig(candidate) == active) {
            match = candidate;
            break;
        }
    }
    if (!match || match == session_->configLink) {
        co_return;
    }

    kit::Session adopted = *session_;
    adopted.configLink = *match;
    co_await persistSession(adopted);
    if (!self) {
        co_return;
    }
    // The fallbacks depend on the primary link, so they are worked out again after the session has
    // taken the new one.
    co_await tunnel_->setFallbacks(fallbackConfigs(*match));
    if (!self) {
        co_return;
    }
    startGeoLookup(true);
}

// With `exit` true this looks for the tunnel's exit address, otherwise for the home address.
void AppCoreModel::startGeoLookup(bool exit) {
    if (!automaticActivities_) {
        return;
    }
    if (geoTask_) {
        geoTask_->cancel();
    }
    // Also turns the flag off when a home lookup replaces an exit lookup, because a cancelled
    // lookup returns without touching it.
    setResolvingGeo(exit);
    const platform::CancellationToken token;
    // Kept so that the next call can cancel the coroutine started here.
    geoTask_ = token;
    platform::spawn(resolveGeo(QPointer<AppCoreModel>(this), exit, token));
}

QCoro::Task<void> AppCoreModel::resolveGeo(QPointer<AppCoreModel> model, bool exit,
                                           platform::CancellationToken token) {
    if (!model) {
        co_return;
    }
    // The address on the other side of the tunnel, read once before the waits; an answer that
    // equals it came by the wrong route.
    const std::optional<kit::GeoInfo> other = exit ? model->homeGeo_ : model->exitGeo_;
    const std::optional<QString> otherIp = other ? std::optional<QString>(other->ip) : std::nullopt;
    platform::Clock& clock = model->clock_;

    // Once a connect has begun the tunnel may carry the request, and its exit
    // address would pass for home; the lookup ends without storing anything.
    const auto tunnelMayCarry = [exit](const AppCoreModel& current) {
        return !exit && current.phase_ != Phase::disconnected;
    };
    // Five attempts with 30.2 s of waiting in all, plus the time the requests take.
    for (const platform::Millis delay : kGeoDelays) {
        const bool slept = co_await clock.sleep(delay, token);
        if (!slept || token.isCancelled() || !model || tunnelMayCarry(*model)) {
            co_return;
        }
        const std::optional<kit::GeoInfo> answer = co_await model->api_.fetchGeo(token);
        // A newer lookup owns the fields now, even when this answer made it back.
        // An answer asked for before the connect began may still have taken the tunnel.
        if (token.isCancelled() || !model || tunnelMayCarry(*model)) {
            co_return;
        }
        if (answer && (!otherIp || answer->ip != *otherIp)) {
            if (exit) {
                model->setExitGeo(answer);
            } else {
                model->setHomeGeo(answer);
            }
            model->setResolvingGeo(false);
            co_return;
        }
    }
    // After the last attempt the stored address stays as it was.
    model->setResolvingGeo(false);
}

} // namespace tovani::app_core
