/*
 * Brings the stored session and the running tunnel in line with the subscription snapshot the
 * backend returns. A 200 merges the new links and then reloads the tunnel or only replaces its
 * fallbacks, a 401 ends the session, and a 409 stores the device block and takes down a running
 * connection. Wake, activation and a new exit country all lead to sync(), differing in their delay
 * and in whether they respect the back-off. The model can be destroyed while a coroutine is
 * suspended, so sync() checks a QPointer before touching members again; syncing_, connecting_ and
 * syncGeneration_ keep a sync from applying its answer over a connect.
 */
#include "app-core/app_core_model.h"

#include "app-core/seconds.h"
#include "kit/text/country_code.h"

#include <cmath>

namespace tovani::app_core {

using namespace std::chrono_literals;

namespace {

constexpr auto kWakeDelayMin = 3s;
constexpr auto kWakeDelayMax = 20s;
constexpr auto kRecoverDelayMax = 2s;
// A backend that answered this recently is not asked again on becoming active.
constexpr auto kRecentAnswer = 120s;

// A time uniformly spread over [lower, upper] for `unit` in [0, 1], rounded to milliseconds.
platform::Millis spread(std::chrono::duration<double> lower, std::chrono::duration<double> upper,
                        double unit) {
    // For the wake bounds of 3 s and 20 s, a unit of 0.5 gives 3 + 17 * 0.5 = 11.5 s, returned as
    // 11500 ms.
    return platform::Millis(std::llround((lower + (upper - lower) * unit).count() * 1000));
}

} // namespace

QCoro::Task<void> AppCoreModel::sync(bool force) {
    co_await sync(force, false);
}

QCoro::Task<void> AppCoreModel::sync(bool force, bool locationChanged) {
    // These conditions hold even for a forced sync: the call returns without being queued. `force`
    // overrides the back-off below and nothing else.
    if (syncing_ || connecting_ || !session_) {
        co_return;
    }
    if (!force && backoff_.isBackingOff(now())) {
        co_return;
    }
    QPointer<AppCoreModel> self(this);
    syncing_ = true;
    // connect() raises syncGeneration_, so an answer requested before a connect is recognised as
    // outdated even when that connect has already finished and connecting_ is false again.
    const qint64 generation = syncGeneration_;

    kit::Session noted = *session_;
    noted.noteWallClock(clock_);
    co_await persistSession(noted);
    if (!self) {
        co_return;
    }

    const QString token = noted.token;
    const kit::NetworkState network = network_->current();
    const kit::SubSnapshot snapshot =
        co_await api_.fetchSubSnapshot(token, network.type, network.generation, std::nullopt,
                                       std::nullopt, requestedExitCountry(), false);
    if (!self) {
        co_return;
    }
    // Recorded before the test for staleness, so an answer that is no longer applied still counts
    // towards the back-off.
    backoff_.record(snapshot.status, snapshot.retryAfter, now(), random_);

    const bool current =
        syncGeneration_ == generation && !connecting_ && session_ && session_->token == token;
    if (current && snapshot.status == 200) {
        const Phase phaseBefore = phase_;
        const std::optional<QString> oldLink = session_->configLink;
        std::optional<QString> keep;
        // The link in use is pinned only while connected and while the snapshot still offers it.
        // After a change of exit country it is not pinned, since it may lead to the country just
        // left.
        if (!locationChanged && phaseBefore == Phase::connected && oldLink &&
            snapshot.configs.contains(*oldLink)) {
            keep = oldLink;
        }
        // Starts from session_ as it is now, not from `noted`, so changes made to the session
        // during the fetch are kept.
        kit::Session merged = *session_;
        merged.apply(snapshot, keep, clock_);
        co_await persistSession(merged);
        if (!self) {
            co_return;
        }
        applyLocationOutcome(snapshot.location);

        if (phaseBefore == Phase::connected && merged.configLink) {
            const QString link = *merged.configLink;
            std::optional<QString> config;
            // An unchanged link needs no reload, so the running connection is left alone and only
            // its fallbacks are replaced. The same happens when the new link does not build.
            if (oldLink != link) {
                config = tryMakeConfig(link);
            }
            if (config) {
                co_await tunnel_->reload(*config, fallbackConfigs(link));
                if (!self) {
                    co_return;
                }
                startGeoLookup(true);
            } else {
                co_await tunnel_->setFallbacks(fallbackConfigs(link));
                if (!self) {
                    co_return;
                }
            }
        }
    } else if (current && snapshot.status == 401) {
        ++intent_;
        co_await tunnel_->stop();
        if (!self) {
            co_return;
        }
        co_await applyUnauthorized();
        if (!self) {
            co_return;
        }
    } else if (current && snapshot.status == 409) {
        const kit::Session blocked = co_await applyDeviceLimit(*session_, snapshot.limit);
        if (!self) {
            co_return;
        }
        // The block is stored in either case, but the alert appears only when a tunnel had to be
        // taken down. A later connect that finds deviceBlocked set reports it in beginConnect().
        if (phase_ == Phase::connected || tunnel_->isActive()) {
            ++intent_;
            co_await tunnel_->stop();
            if (!self) {
                co_return;
            }
            setPhase(Phase::disconnected);
            setConnectedAt(std::nullopt);
            setAlert(AppAlert::deviceLimit(blocked.deviceLimit));
        }
    }

    // Each path on which the model survives has to reach this line; a return from a branch above
    // would leave syncing_ set and block later syncs.
    syncing_ = false;
    applyTunnelStatus();
}

QCoro::Task<void> AppCoreModel::applyUnauthorized() {
    setPhase(Phase::disconnected);
    co_await handleSessionExpired();
}

QCoro::Task<kit::Session> AppCoreModel::applyDeviceLimit(kit::Session session,
                                                         std::optional<qint64> limit) {
    session.deviceBlocked = true;
    // Without a limit in the answer, the one stored earlier stays.
    if (limit) {
        session.deviceLimit = *limit;
    }
    co_await persistSession(session);
    co_return session;
}

QCoro::Task<void> AppCoreModel::recoverControlPlane() {
    if (backoff_.answeredRecently(now(), toSeconds(kRecentAnswer))) {
        co_return;
    }
    QPointer<AppCoreModel> self(this);
    co_await clock_.sleep(spread(0s, kRecoverDelayMax, random()));
    if (!self) {
        co_return;
    }
    // Not forced, so a back-off still holds here, unlike in handleWake().
    co_await sync(false);
}

QCoro::Task<void> AppCoreModel::handleWake() {
    QPointer<AppCoreModel> self(this);
    co_await clock_.sleep(spread(kWakeDelayMin, kWakeDelayMax, random()));
    if (!self) {
        co_return;
    }
    co_await sync(true);
}

QCoro::Task<void> AppCoreModel::handleBecameActive() {
    co_await recoverControlPlane();
}

QCoro::Task<void> AppCoreModel::reloadTunnelConfig() {
    if (phase_ != Phase::connected || !session_ || !session_->configLink) {
        co_return;
    }
    const QString link = *session_->configLink;
    const auto config = tryMakeConfig(link);
    if (!config) {
        co_return;
    }
    co_await tunnel_->reload(*config, fallbackConfigs(link));
}

QCoro::Task<void> AppCoreModel::setAlwaysOn(bool enabled) {
    settings_->setAlwaysOn(enabled);
    // Off reaches the installed rule at once, so nothing brings a tunnel that
    // is down back nor keeps its kill switch; on waits for a tunnel the user
    // started, as the rule would start one: a connect under way writes the
    // switch's value as it ends connected.
    if (!enabled || phase_ == Phase::connected) {
        co_await tunnel_->setOnDemand(enabled);
    }
}

QCoro::Task<void> AppCoreModel::selectExitCountry(QString code) {
    // Compared after normalising, so another spelling of the current choice changes nothing and
    // sends no event.
    const QString normalized = kit::ExitCountryCode::normalize(code);
    if (normalized == settings_->exitCountry()) {
        co_return;
    }
    settings_->setExitCountry(normalized);
    exitCountrySnoozeUntil_.reset();
    setExitNotice(std::nullopt);
    analytics_->track(
        AnalyticsEvent::locationSelected,
        {{QStringLiteral("code"), normalized.isEmpty() ? QStringLiteral("auto") : normalized}});
    if (phase_ == Phase::connected) {
        co_await sync(true, true);
    }
}

} // namespace tovani::app_core
