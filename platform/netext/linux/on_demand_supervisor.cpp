/*
 * Keeps one watch per configuration and drives it from status changes: an end of a tunnel seen up
 * leads from onStatus to decide, which schedules a restart, gives up or leaves it down. Each
 * decision reads the stored rules anew, as they can change while a timer or coroutine waits. The
 * coroutines are static and hold the object by QPointer, so after a wait they must check it before
 * touching any state. Watches are never erased, which keeps references to them valid across those
 * waits.
 */
#include "platform/netext/linux/on_demand_supervisor.h"

#include <algorithm>

#include "platform/keychain/keychain_backend.h"
#include "platform/netext/linux/supervisor_record.h"
#include "platform/netext/netext_log.h"
#include "platform/runtime/async.h"
#include "platform/runtime/worker_queue.h"

namespace tovani::platform {

namespace {

// Disconnecting is deliberately not down: a tunnel still on its way out is neither started again
// nor stripped of what it ran.
bool isDown(VpnStatus status) {
    return status == VpnStatus::disconnected || status == VpnStatus::invalid;
}

} // namespace

OnDemandSupervisor::OnDemandSupervisor(LinuxVpnSystem& system, Clock& clock, Options options,
                                       ForgetRunningState forgetRunningState, QObject* parent)
    : QObject(parent), system_(system), clock_(clock), options_(options),
      forgetRunningState_(std::move(forgetRunningState)) {
    connect(&system_, &VpnSystem::statusDidChange, this, &OnDemandSupervisor::onStatus);
    // The app removes a configuration's on-demand file once its rule is
    // stored off, also while the tunnel runs: the rules are read again.
    connect(&system_, &LinuxVpnSystem::runtimeFolderChanged, this,
            [this] { spawn(follow(QPointer<OnDemandSupervisor>(this), false)); });
}

QCoro::Task<void> OnDemandSupervisor::begin(bool atLogin) {
    return follow(QPointer<OnDemandSupervisor>(this), atLogin);
}

QCoro::Task<void> OnDemandSupervisor::follow(QPointer<OnDemandSupervisor> self, bool atLogin) {
    const auto loaded = co_await self->system_.loadAllFromPreferences();
    if (!self) {
        co_return;
    }
    bool anyOnDemand = false;
    QStringList abandoned;
    for (const auto& manager : loaded.managers) {
        auto* connection = qobject_cast<LinuxVpnConnection*>(manager->connection());
        if (!connection) {
            continue;
        }
        const bool onDemand = manager->configuration().connectsOnDemand();
        anyOnDemand = anyOnDemand || onDemand;
        auto& watch = self->watches_[manager->identifier()];
        // Reached for a configuration seen for the first time, and again if its connection object
        // was destroyed since.
        if (!watch.connection) {
            watch.connection = connection;
            watch.delay = self->options_.firstDelay;
            // What an earlier supervisor recorded is not this one's to say.
            SupervisorRecord(self->system_.runtimeFolder()).setGaveUp(manager->identifier(), false);
        }
        // A tunnel already running when it is found counts as up, so that its later end is acted
        // on.
        if (isActive(connection->status())) {
            watch.up = true;
        }
        if (!onDemand) {
            self->recordGaveUp(manager->identifier(), watch, false);
        }
        if (!onDemand && watch.restart) {
            // The rule went off while the restart waited: it never comes.
            watch.restart.reset();
            // Only collected here: forget suspends, and this loop works on references into the
            // watches.
            abandoned.append(manager->identifier());
        }
        if (atLogin && onDemand && isDown(connection->status()) && !watch.restart) {
            qCInfo(lcNetext) << "bringing up the always-on tunnel at login";
            spawn(restart(self, manager->identifier()));
        }
    }
    for (const auto& identifier : abandoned) {
        co_await forget(self, identifier);
        if (!self) {
            co_return;
        }
    }
    // A failed load may list too few configurations, so it must not pass for "nothing left to
    // supervise".
    if (!anyOnDemand && !loaded.error) {
        emit self->idle();
    }
}

void OnDemandSupervisor::onStatus(VpnConnection* connection) {
    const auto found =
        std::find_if(watches_.begin(), watches_.end(), [connection](const auto& entry) {
            return entry.second.connection == connection;
        });
    if (found == watches_.end()) {
        // A configuration saved since: learn it, without acting on it.
        spawn(follow(QPointer<OnDemandSupervisor>(this), false));
        return;
    }
    auto& watch = found->second;
    const auto status = connection->status();
    if (isActive(status)) {
        watch.up = true;
        // Up again, whoever started it.
        watch.restart.reset();
        // Only the first connected report of a run sets the time. The count of restarts goes back
        // to zero here but the pause does not, so a tunnel that connects and soon dies again keeps
        // waiting longer each time.
        if (status == VpnStatus::connected && !watch.connectedSince) {
            watch.connectedSince = clock_.now();
            watch.restarts = 0;
            recordGaveUp(found->first, watch, false);
        }
        return;
    }
    // Disconnecting is not yet the end. A down report while `up` is false is a repeat, or concerns
    // a tunnel never seen running, and needs no decision.
    if (status == VpnStatus::disconnecting || !watch.up) {
        return;
    }
    // Cleared before decide is spawned, so one end leads to one decision. Whether the end was
    // requested is read now, because a new start during the wait could change the answer.
    watch.up = false;
    spawn(decide(QPointer<OnDemandSupervisor>(this), found->first,
                 watch.connection && watch.connection->lastEndWasRequested()));
}

QCoro::Task<void> OnDemandSupervisor::decide(QPointer<OnDemandSupervisor> self, QString identifier,
                                             bool requested) {
    // The rule as stored now: a user's stop turns it off before it stops.
    const auto loaded = co_await self->system_.loadAllFromPreferences();
    if (!self) {
        co_return;
    }
    bool wanted = false;
    bool anyOnDemand = false;
    for (const auto& manager : loaded.managers) {
        const bool onDemand = manager->configuration().connectsOnDemand();
        anyOnDemand = anyOnDemand || onDemand;
        if (manager->identifier() == identifier) {
            wanted = onDemand && !requested;
        }
    }
    auto& watch = self->watches_[identifier];
    // With the default options, a tunnel connected at 10 s that ends at 45 s was up for 35 s, at
    // least the 30 s asked for, so its next pause is 1 s again. One that ended at 30 s keeps its
    // grown pause.
    if (watch.connectedSince &&
        self->clock_.now() - *watch.connectedSince >= self->options_.stableAfter) {
        watch.delay = self->options_.firstDelay;
    }
    watch.connectedSince.reset();
    // By default a stable tunnel that then fails to return is restarted after 1, 2, 4, 8 and 16 s;
    // the next end finds the count at 5 and gives up. What it ran is kept in this branch, since
    // networkReturned may still resume it.
    if (wanted && watch.restarts >= self->options_.attempts) {
        qCWarning(lcNetext) << "the always-on tunnel did not come back after" << watch.restarts
                            << "restarts; giving up until it is connected or the network returns";
        watch.restart.reset();
        self->recordGaveUp(identifier, watch, true);
        wanted = false;
    } else if (wanted) {
        qCWarning(lcNetext) << "the always-on tunnel went down; starting it again in"
                            << watch.delay.count() << "ms";
        self->scheduleRestart(identifier);
    } else {
        watch.restart.reset();
        if (!requested) {
            co_await forget(self, identifier);
            if (!self) {
                co_return;
            }
        }
    }
    // Comes after forget has finished, so a receiver told that nothing is restarting finds the
    // removal already attempted. Giving up also reports false here.
    emit self->tunnelEnded(identifier, wanted);
    if (!anyOnDemand && !loaded.error) {
        emit self->idle();
    }
}

void OnDemandSupervisor::scheduleRestart(const QString& identifier) {
    auto& watch = watches_[identifier];
    const auto delay = watch.delay;
    // The pause just read is used now and the doubled one next time: after 32 s comes 60 s, not
    // 64, with the default limit.
    watch.delay = std::min(watch.delay * 2, options_.longestDelay);
    // The handle stands for the waiting restart, and dropping it elsewhere calls the restart off.
    // A new one replaces any earlier handle, so a configuration has at most one waiting.
    watch.restart = clock_.schedule(delay, [self = QPointer<OnDemandSupervisor>(this), identifier] {
        if (self) {
            spawn(restart(self, identifier));
        }
    });
}

// Tunnels given up get a full new round, with count and pause reset. Those merely waiting skip the
// rest of their pause but keep both, so a network that returns often does not grant endless
// attempts.
void OnDemandSupervisor::networkReturned() {
    for (auto& [identifier, watch] : watches_) {
        if (watch.gaveUp) {
            // A new round: the network may have been what failed.
            watch.restarts = 0;
            watch.delay = options_.firstDelay;
            recordGaveUp(identifier, watch, false);
            spawn(restart(QPointer<OnDemandSupervisor>(this), identifier));
        } else if (watch.restart) {
            watch.restart.reset();
            spawn(restart(QPointer<OnDemandSupervisor>(this), identifier));
        }
    }
}

// Does nothing unless the state changes, so the signal comes once per give-up. The flag is set
// before the record is written: a failed write is logged and not repeated until the state changes
// again.
void OnDemandSupervisor::recordGaveUp(const QString& identifier, Watch& watch, bool gaveUp) {
    if (watch.gaveUp == gaveUp) {
        return;
    }
    watch.gaveUp = gaveUp;
    if (!SupervisorRecord(system_.runtimeFolder()).setGaveUp(identifier, gaveUp)) {
        qCWarning(lcNetext) << "the app cannot be told whether the always-on tunnel was given up";
    }
    // The parameter hides the signal of the same name, hence the explicit `this`.
    if (gaveUp) {
        emit this->gaveUp(identifier);
    }
}

// Shared by the timer, the login start and the network's return. The rule is read once more
// because it may have gone off during the pause.
QCoro::Task<void> OnDemandSupervisor::restart(QPointer<OnDemandSupervisor> self,
                                              QString identifier) {
    const auto loaded = co_await self->system_.loadAllFromPreferences();
    if (!self) {
        co_return;
    }
    auto& watch = self->watches_[identifier];
    watch.restart.reset();
    const auto manager = std::find_if(
        loaded.managers.begin(), loaded.managers.end(),
        [&identifier](const auto& candidate) { return candidate->identifier() == identifier; });
    if (manager == loaded.managers.end() || !(*manager)->configuration().connectsOnDemand()) {
        co_await forget(self, identifier);
        if (!self) {
            co_return;
        }
        // The rule went off while the restart waited: maybe nothing is left to supervise.
        const bool anyOnDemand =
            std::any_of(loaded.managers.begin(), loaded.managers.end(), [](const auto& other) {
                return other->configuration().connectsOnDemand();
            });
        if (!anyOnDemand && !loaded.error) {
            emit self->idle();
        }
        co_return;
    }
    // Someone else may have started the tunnel meanwhile; that costs no attempt.
    if (!watch.connection || !isDown(watch.connection->status())) {
        co_return;
    }
    // Counted before the start, so a refused start uses up an attempt as well.
    ++watch.restarts;
    // Empty options: the provider resumes what it ran.
    if (const auto refused = watch.connection->startVPNTunnel({})) {
        qCWarning(lcNetext).noquote()
            << "the always-on tunnel cannot be started:" << refused->localizedDescription;
        self->scheduleRestart(identifier);
        co_return;
    }
    // Set without waiting for a status, so that a provider that dies before it is seen active
    // still counts as an end in onStatus.
    watch.up = true;
}

QCoro::Task<void> OnDemandSupervisor::forget(QPointer<OnDemandSupervisor> self,
                                             QString identifier) {
    if (!self->forgetRunningState_) {
        co_return;
    }
    // A tunnel that is running again needs what is stored to resume later, so nothing is removed.
    // A missing connection does not prevent the removal.
    if (const auto watch = self->watches_.find(identifier);
        watch != self->watches_.end() && watch->second.connection &&
        !isDown(watch->second.connection->status())) {
        co_return;
    }
    // Named: g++ 12 destroys a temporary in a co_await operand twice.
    auto remove = [forgetRunningState = self->forgetRunningState_, identifier] {
        return forgetRunningState(identifier);
    };
    if (const int result = co_await WorkerQueue::keychain().run(std::move(remove));
        result != keychain_status::success) {
        qCWarning(lcNetext) << "what the tunnel left down ran is still kept: the keychain "
                               "answered status"
                            << result;
    }
}

} // namespace tovani::platform
