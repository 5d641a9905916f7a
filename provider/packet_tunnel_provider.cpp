/*
 * Runs one tunnel from its start options to its end, as coroutines around an engine and an
 * optional host network. A start obtains a state, and bringUp() then tries the active
 * configuration and its fallbacks in turn until one runs or none is left. The coroutines hold the
 * provider by QPointer, and those that steer the tunnel compare generation_ after a wait, so a
 * newer start, reload or stop overrides them. Keychain work runs on a worker queue and reports
 * back through runningStateSettled. Ends go through end(), which tears the network down before the
 * status becomes disconnected.
 */
#include "provider/packet_tunnel_provider.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

#include "platform/runtime/async.h"
#include "platform/runtime/json_number.h"
#include "platform/runtime/json_strings.h"
#include "platform/runtime/worker_queue.h"
#include "platform/netext/linux/network_privilege.h"
#include "platform/netext/linux/provider_installation.h"
#include "provider/provider_log.h"
#include "tunnel-shared/vpn_provider_configuration.h"

namespace tovani::provider {

using platform::VpnStatus;
using tunnel_shared::VpnPersistedState;
using tunnel_shared::VpnProviderConfiguration;

namespace {

// The sequence number a failover query starts after; a number out of range
// counts from the start.
qint64 sequenceAfter(const QJsonValue& value) {
    // A missing value or one that is no integer becomes 0, and so does a negative one: -3 gives 0,
    // 7 stays 7.
    return std::max<qint64>(0, platform::jsonInt64(value).value_or(0));
}

const QString kAction = QStringLiteral("action");
const QString kConfig = QStringLiteral("config");

QByteArray reply(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// How long a tunnel that is up waits for its running state to be kept before
// it shows as up: a crash right after the connect can still be resumed, and a
// keychain that hangs delays the connect by this much only.
constexpr platform::Millis kKeepWait = std::chrono::seconds(2);

// How long after a stop asked for the tunnel waits for its kept state to go
// before it ends. The wait runs alongside the engine's stop (its grace is 3 s)
// and the tear-down, so the end comes well inside the 10 s the app gives a
// stop before it kills the provider, however long the keychain takes.
constexpr platform::Millis kRemoveWait = std::chrono::seconds(5);

// How often a tunnel that is up asks the kernel whether its set-up is still in
// place (over netlink, no program runs): a removed device or filter ends the
// tunnel within this time, rather than it going on to report being connected.
constexpr platform::Millis kSetUpCheck = std::chrono::seconds(2);

} // namespace

// Both forms of options end in the same check for a usable configuration, so callers get either a
// state with a non-empty config or a text to end the tunnel with.
std::variant<VpnPersistedState, QString>
stateFromStartOptions(const QJsonObject& options,
                      const PacketTunnelProvider::SharedStateLoader& sharedState) {
    const auto dictionary = options.toVariantMap();
    std::optional<VpnPersistedState> state;
    if (VpnProviderConfiguration::isSharedReference(dictionary)) {
        if (!sharedState) {
            return QStringLiteral("the start options refer to a shared state this provider cannot "
                                  "read");
        }
        auto loaded = sharedState();
        if (const auto* problem = std::get_if<QString>(&loaded)) {
            return QStringLiteral("the shared tunnel state cannot be read: %1").arg(*problem);
        }
        state = std::get<VpnPersistedState>(std::move(loaded));
    } else {
        state = VpnProviderConfiguration::legacyState(dictionary);
    }
    // Catches inline options that hold no state as well as a state, inline or shared, whose
    // configuration text is empty.
    if (!state || state->config.isEmpty()) {
        return QStringLiteral("the start options carry no configuration");
    }
    return *std::move(state);
}

PacketTunnelProvider::PacketTunnelProvider(platform::Clock& clock, FailoverLog& failovers,
                                           std::unique_ptr<TunnelEngine> engine,
                                           QString engineProblem, SharedStateLoader sharedState,
                                           std::unique_ptr<TunnelNetwork> network, QObject* parent)
    : QObject(parent), clock_(clock), failovers_(failovers), engine_(std::move(engine)),
      network_(std::move(network)), engineProblem_(std::move(engineProblem)),
      sharedState_(std::move(sharedState)) {
    if (engine_) {
        connect(engine_.get(), &TunnelEngine::died, this, &PacketTunnelProvider::onEngineDied);
    }
    // An engine without a network has no filter to guard its ports and no set-up that could
    // vanish, so it gets neither the guard nor the timer.
    if (engine_ && network_) {
        // The engine goes before the network (see the destructor).
        engine_->guardLocalPorts([network = network_.get()](const QList<quint16>& ports) {
            return network->guardEnginePorts(ports);
        });
        setUpCheck_ = clock_.schedule(
            kSetUpCheck,
            [this] {
                // While the tunnel is still connecting the set-up may not exist yet, and bringUp()
                // makes the same check itself before it reports connected. Once the tunnel is
                // ending, the tear-down removes the set-up on purpose.
                if (status_ == VpnStatus::connected || status_ == VpnStatus::reasserting) {
                    endIfSetUpRemoved();
                }
            },
            true);
    }
}

// The order is spelled out because members are destroyed in reverse order of declaration, which
// would take network_ before engine_ and leave the engine's port guard with a dangling pointer to
// the network. The timer goes first, as its callback uses the network too.
PacketTunnelProvider::~PacketTunnelProvider() {
    setUpCheck_.reset();
    // The engine goes before its device.
    engine_.reset();
    network_.reset();
}

void PacketTunnelProvider::startTunnel(const QJsonObject& options) {
    if (started_ || !platform::isActive(status_)) {
        return;
    }
    started_ = true;
    // These two forms may need the keychain, which can block, so they are read off this thread.
    // Inline options hold everything and run at once.
    if (options.isEmpty() || VpnProviderConfiguration::isSharedReference(options.toVariantMap())) {
        platform::spawn(readThenRun(QPointer<PacketTunnelProvider>(this), options));
        return;
    }
    // The empty loader is enough here: options of the reference form have taken the branch above,
    // so it is not consulted.
    run(stateFromStartOptions(options, {}));
}

QCoro::Task<> PacketTunnelProvider::readThenRun(QPointer<PacketTunnelProvider> self,
                                                QJsonObject options) {
    // end() and stopTunnel() bump the generation, so comparing it after the read shows whether the
    // tunnel was stopped meanwhile.
    const auto generation = self->generation_;
    // The store is copied, as the loader is below, because the read runs on the worker queue and
    // must not reach into a provider that may be destroyed by then.
    const auto store =
        self->runningState_ ? std::optional<RunningStateStore>(*self->runningState_) : std::nullopt;
    auto read = [options, store, loader = self->sharedState_] {
        if (!options.isEmpty()) {
            return stateFromStartOptions(options, loader);
        }
        return store ? store->load()
                     : std::variant<VpnPersistedState, QString>(
                           QStringLiteral("no running tunnel state is kept"));
    };
    auto state = co_await platform::WorkerQueue::keychain().run(std::move(read));
    // A stop while the keychain was read ends the start.
    if (self && generation == self->generation_ && self->status_ == VpnStatus::connecting) {
        self->run(std::move(state));
    }
}

void PacketTunnelProvider::run(std::variant<VpnPersistedState, QString> state) {
    if (const auto* problem = std::get_if<QString>(&state)) {
        end(*problem);
        return;
    }
    if (!engine_) {
        end(engineProblem_);
        return;
    }
    // Checked before any state is kept or the host touched, so the user gets the install command
    // rather than a failure halfway through the set-up. An engine without a network needs no
    // privilege.
    if (network_ && !platform::processHasNetworkPrivilege()) {
        end(QStringLiteral("the tunnel provider has no network privilege; its privileged part "
                           "is installed with: %1")
                .arg(platform::ProviderInstallation::installCommand()));
        return;
    }
    // Both members have to be set before keepState(), which saves what they hold, and before
    // bringUp(), which starts activeConfig_.
    activeConfig_ = std::get<VpnPersistedState>(state).config;
    fallbacks_ = std::get<VpnPersistedState>(state).fallbacks;
    keepState();
    platform::spawn(bringUp(QPointer<PacketTunnelProvider>(this), ++generation_));
}

QCoro::Task<> PacketTunnelProvider::bringUp(QPointer<PacketTunnelProvider> self,
                                            quint64 generation) {
    // Each round tries activeConfig_, and failOver() replaces it for the next. With A active and
    // fallbacks B and C: A refused makes B active with C left; B failing to start makes C active
    // with none left; C failing ends the tunnel.
    while (self) {
        // A configuration the engine refuses sets nothing of the host up (its tun
        // inbound names the device and addresses the network gets).
        if (auto refused = self->engine_->refusal(self->activeConfig_)) {
            if (!self->failOver(*refused)) {
                co_return;
            }
            continue;
        }
        // A host set-up that fails ends the tunnel even when fallbacks are left; only the engine's
        // refusals and failures move on to the next one.
        if (auto problem = self->prepareNetwork()) {
            self->end(*problem);
            co_return;
        }
        const auto failure = co_await self->engine_->start(self->activeConfig_);
        // A stop or reload during the engine's start has taken over. This run must then neither
        // fail over nor change the status, whatever the engine answered.
        if (!self || generation != self->generation_) {
            co_return;
        }
        if (!failure) {
            // This is a second wait, so the provider and the generation are checked again after
            // it: a stop that came in these two seconds must not be followed by connected.
            const bool present = co_await awaitKeptState(self);
            if (!present || generation != self->generation_) {
                co_return;
            }
            // What was removed while the engine started never shows as up.
            if (self->endIfSetUpRemoved()) {
                co_return;
            }
            // Only end() clears the date, so a failover or reload within one tunnel keeps the time
            // of the first connect.
            if (!self->connectedDate_) {
                self->connectedDate_ = self->clock_.date();
            }
            self->setStatus(VpnStatus::connected);
            co_return;
        }
        if (!self->failOver(*failure)) {
            co_return;
        }
    }
}

// Works from activeConfig_, so it has to run again after each failover, before the engine starts
// on the new configuration.
std::optional<QString> PacketTunnelProvider::prepareNetwork() {
    if (!network_) {
        return std::nullopt;
    }
    auto settings = TunnelNetworkSettings::fromConfig(activeConfig_);
    if (const auto* problem = std::get_if<QString>(&settings)) {
        return QStringLiteral("the tunnel cannot be set up: %1").arg(*problem);
    }
    const auto& wanted = std::get<TunnelNetworkSettings>(settings);
    // A fallback or reload that needs the same settings keeps the set-up that is in place, and the
    // host network is not rebuilt between engines.
    if (network_->settings() == wanted) {
        return std::nullopt;
    }
    if (auto refusal = network_->setUp(wanted)) {
        // Kept beside the text so that the server can tell clients who holds the network in a form
        // they can act on.
        refusedBy_ = refusal->heldBy;
        return QStringLiteral("the network set-up for the tunnel failed: %1").arg(refusal->reason);
    }
    return std::nullopt;
}

void PacketTunnelProvider::onEngineDied(const QString& reason) {
    // During a bring-up the engine's failure comes back from start() and is handled there;
    // reacting here as well would use up two fallbacks for one failure. A tunnel that is ending
    // has no use for a fallback.
    if (status_ != VpnStatus::connected) {
        return;
    }
    // Bumped before failOver() so that work still waiting on the dead engine gives up. If no
    // fallback is left, end() bumps it again and no new bring-up is spawned.
    const auto generation = ++generation_;
    if (failOver(reason)) {
        platform::spawn(bringUp(QPointer<PacketTunnelProvider>(this), generation));
    }
}

// Goes through stopTunnel() rather than end(), so the engine is stopped before the rest of the
// network is torn down. It does not count as a client's stop: the kept state stays, and an
// on-demand start can resume the tunnel.
bool PacketTunnelProvider::endIfSetUpRemoved() {
    const auto removed = network_ ? network_->whatWasRemoved() : std::nullopt;
    if (removed) {
        stopTunnel(QStringLiteral("the tunnel's network set-up was changed from outside (%1), so "
                                  "the tunnel ended")
                       .arg(*removed));
    }
    return removed.has_value();
}

bool PacketTunnelProvider::failOver(const QString& reason) {
    qCWarning(lcProvider).noquote() << "tunnel engine:" << reason;
    // After a forget message the list is empty already, but a later setFallback could fill it
    // again; the flag still keeps the tunnel from failing over.
    if (forgotten_ || fallbacks_.isEmpty()) {
        end(QStringLiteral("the tunnel engine stopped (%1) and no fallback configuration is left")
                .arg(reason));
        return false;
    }
    // The fallback leaves the list for good, and the new pair is kept at once, so a resumed tunnel
    // starts with this configuration and not with the one that just failed.
    activeConfig_ = fallbacks_.takeFirst();
    keepState();
    const auto event = failovers_.record(reason, clock_.date());
    qCInfo(lcProvider) << "failed over to the next fallback configuration, event"
                       << event.value(QStringLiteral("sequence")).toInteger();
    // Only a tunnel that was up shows as reasserting; one that never came up stays connecting
    // while it goes through its fallbacks.
    if (status_ == VpnStatus::connected) {
        setStatus(VpnStatus::reasserting);
    }
    return true;
}

// The flags and the removal come before stopTunnel() because that call can reach end() at once,
// when the tunnel never started, and end() reads both endedByRequest_ and removingState_. A stop
// that is already under way for another reason is turned into a requested one.
void PacketTunnelProvider::stopByRequest() {
    if (status_ == VpnStatus::disconnected || endedByRequest_) {
        return;
    }
    endedByRequest_ = true;
    if (runningState_) {
        // After every keep asked for before: the keychain queue takes them in order.
        removingState_ = true;
        // Counted from the stop, not from the end of the engine: if the engine takes 3 s to stop,
        // at most 2 s of waiting for the keychain remain.
        removeDeadline_ = clock_.now() + kRemoveWait;
        platform::spawn(removeRunningState(QPointer<PacketTunnelProvider>(this), *runningState_));
    }
    stopTunnel();
}

// Each work is named before the co_await: g++ 12 destroys a temporary in a
// co_await operand twice.
QCoro::Task<> PacketTunnelProvider::removeRunningState(QPointer<PacketTunnelProvider> self,
                                                       RunningStateStore store) {
    auto remove = [store] {
        return store.remove();
    };
    if (const auto problem = co_await platform::WorkerQueue::keychain().run(std::move(remove))) {
        qCWarning(lcProvider).noquote()
            << "the running tunnel state could not be removed:" << *problem;
    }
    // The flag is cleared after a failed removal too; otherwise the tunnel and the server would go
    // on waiting for an answer that has already come.
    if (self) {
        self->removingState_ = false;
        emit self->runningStateSettled();
    }
}

QCoro::Task<> PacketTunnelProvider::endOnceRemoved(QPointer<PacketTunnelProvider> self,
                                                   quint64 generation) {
    // The signal also tells of finished keeps, so the flag is tested again after each wake-up, and
    // each new wait gets only the time left until the deadline.
    while (self && self->removingState_ && self->clock_.now() < self->removeDeadline_) {
        co_await platform::waitForSignal(self.data(), &PacketTunnelProvider::runningStateSettled,
                                         self->clock_, self->removeDeadline_ - self->clock_.now());
    }
    if (!self || generation != self->generation_) {
        co_return;
    }
    if (self->removingState_) {
        qCWarning(lcProvider) << "the keychain has not removed the running tunnel state yet; the "
                                 "tunnel ends now and the provider leaves once it answers";
    }
    self->setStatus(VpnStatus::disconnected);
}

void PacketTunnelProvider::keepState() {
    // A stop asked for removes the kept state; nothing may bring it back.
    if (runningState_ && !endedByRequest_) {
        // Counted before the save is spawned, so awaitKeptState() cannot miss a save that is still
        // in the queue.
        ++keepsAsked_;
        platform::spawn(saveRunningState(QPointer<PacketTunnelProvider>(this), *runningState_,
                                         VpnPersistedState(activeConfig_, fallbacks_)));
    }
}

QCoro::Task<> PacketTunnelProvider::saveRunningState(QPointer<PacketTunnelProvider> self,
                                                     RunningStateStore store,
                                                     VpnPersistedState state) {
    auto save = [store, state] {
        return store.save(state);
    };
    if (const auto problem = co_await platform::WorkerQueue::keychain().run(std::move(save))) {
        qCWarning(lcProvider).noquote()
            << "the running tunnel state was not kept, so an on-demand start will not bring this "
               "tunnel back:"
            << *problem;
    }
    // A refused write counts as settled too, so a keychain that says no does not hold up the
    // connect for the full wait.
    if (self) {
        ++self->keepsSettled_;
        emit self->runningStateSettled();
    }
}

QCoro::Task<bool> PacketTunnelProvider::awaitKeptState(QPointer<PacketTunnelProvider> self) {
    const auto deadline = self->clock_.now() + kKeepWait;
    // With two keeps asked for and one settled, this waits for the second or the deadline. The
    // loop ends early if the provider is destroyed, since self then turns null.
    while (self && self->keepsSettled_ < self->keepsAsked_ && self->clock_.now() < deadline) {
        co_await platform::waitForSignal(self.data(), &PacketTunnelProvider::runningStateSettled,
                                         self->clock_, deadline - self->clock_.now());
    }
    // True after a time-out as well: a state that could not be kept in time does not stop the
    // tunnel from coming up.
    co_return bool(self);
}

// A tunnel that never started, or has no engine, ends at once. Otherwise it passes through
// disconnecting, the engine stops, and takeDown() finishes the end. Further calls during that time
// change nothing, so the first reason stands.
void PacketTunnelProvider::stopTunnel(const QString& reason) {
    if (status_ == VpnStatus::disconnected || status_ == VpnStatus::disconnecting) {
        return;
    }
    if (!started_ || !engine_) {
        end(reason);
        return;
    }
    setStatus(VpnStatus::disconnecting);
    reason_ = reason;
    // The new generation makes a bring-up or reload that is still waiting give up, so it cannot
    // start the engine again behind the stop.
    platform::spawn(takeDown(QPointer<PacketTunnelProvider>(this), ++generation_));
}

QCoro::Task<> PacketTunnelProvider::takeDown(QPointer<PacketTunnelProvider> self,
                                             quint64 generation) {
    // Using self unchecked is fine up to this point because a QCoro task runs at once until it
    // first suspends; after the wait it has to be checked.
    co_await self->engine_->stop();
    if (self && generation == self->generation_) {
        self->end(self->reason_);
    }
}

void PacketTunnelProvider::end(const QString& reason) {
    // Bumped first, so that every coroutine that compares generations finds itself outdated,
    // including when the end comes from within a bring-up.
    ++generation_;
    reason_ = reason;
    if (!reason.isEmpty()) {
        qCWarning(lcProvider).noquote() << "tunnel ended:" << reason;
    }
    connectedDate_.reset();
    if (network_) {
        // A stop never passes for done while part of the set-up stays.
        leftBehind_ = network_->tearDown(endedByRequest_ ? TunnelNetwork::Ending::requested
                                                         : TunnelNetwork::Ending::unexpected);
        // What the tear-down left is added to the reason: "A" and "B" become "A; B", and an end
        // without a reason takes the leftover's text alone.
        if (const auto& left = leftBehind_) {
            qCWarning(lcProvider).noquote() << "the tunnel's end did not finish:" << left->reason;
            reason_ =
                reason.isEmpty() ? left->reason : reason + QStringLiteral("; ") + left->reason;
        }
    }
    if (removingState_) {
        // Ended once the kept state is gone, as a rule: a tunnel the app starts
        // after the end must not lose its own state to this removal.
        setStatus(VpnStatus::disconnecting);
        // Passes the generation just set above, so the wait belongs to this end and gives up if
        // anything newer takes over.
        platform::spawn(endOnceRemoved(QPointer<PacketTunnelProvider>(this), generation_));
        return;
    }
    setStatus(VpnStatus::disconnected);
}

void PacketTunnelProvider::setStatus(VpnStatus status) {
    // Repeated values are silent, for example when end() sets disconnecting on a tunnel that
    // stopTunnel() has already put there. Listeners are told after status_ is stored, so they read
    // the new value.
    if (status == status_) {
        return;
    }
    status_ = status;
    emit statusChanged();
}

QCoro::Task<std::optional<QByteArray>> PacketTunnelProvider::handleAppMessage(QByteArray message) {
    return answer(QPointer<PacketTunnelProvider>(this), std::move(message));
}

QCoro::Task<std::optional<QByteArray>>
PacketTunnelProvider::answer(QPointer<PacketTunnelProvider> self, QByteArray bytes) {
    // Nothing as the result means the message was not understood, while an empty JSON object
    // confirms that it was taken. The caller can tell the two apart.
    const auto document = QJsonDocument::fromJson(bytes);
    if (!document.isObject()) {
        qCWarning(lcProvider) << "ignored a message that is not a JSON object";
        co_return std::nullopt;
    }
    const auto message = document.object();
    const auto action = message.value(kAction).toString();
    if (action == QStringLiteral("reload")) {
        const auto config = message.value(kConfig);
        if (!config.isString() || config.toString().isEmpty()) {
            co_return std::nullopt;
        }
        // The confirmation is sent only after the reload has run its course, including the new
        // bring-up with its failovers. It does not say whether the tunnel came up; the status
        // does.
        co_await reload(self, config.toString(),
                        platform::jsonStrings(message.value(QStringLiteral("fallbacks"))));
        co_return reply({});
    }
    if (action == QStringLiteral("setFallback")) {
        // Passed through VpnPersistedState so that the list has the same form as the one a reload
        // stores, and the comparison below is between like and like.
        auto fallbacks =
            VpnPersistedState(self->activeConfig_,
                              platform::jsonStrings(message.value(QStringLiteral("configs"))))
                .fallbacks;
        // A connect ends by repeating the list its start gave; the kept state already holds it.
        if (fallbacks != self->fallbacks_) {
            self->fallbacks_ = std::move(fallbacks);
            self->keepState();
        }
        co_return reply({});
    }
    if (action == QStringLiteral("forget")) {
        // The app is about to stop the tunnel: a failing engine now ends it.
        self->forgotten_ = true;
        self->fallbacks_.clear();
        co_return reply({});
    }
    if (action == QStringLiteral("isRunning")) {
        // The engine is asked only when the tunnel shows as connected; in other states the answer
        // is false without a wait.
        bool running = self->status_ == VpnStatus::connected && self->engine_ &&
                       co_await self->engine_->checkHealth();
        // Running means carrying traffic: the engine answers and the host routes into it.
        running = running && self && (!self->network_ || self->network_->isInPlace());
        if (!self) {
            co_return std::nullopt;
        }
        co_return reply({{QStringLiteral("running"), running}});
    }
    if (action == QStringLiteral("activeConfig")) {
        co_return reply({{kConfig, self->activeConfig_}});
    }
    if (action == QStringLiteral("trafficBytes") || action == QStringLiteral("blockedBytes")) {
        // Without an engine the counters keep their default values and a reply is still sent.
        // Nothing after the wait uses self, so it needs no check there.
        EngineCounters counters;
        if (self->engine_) {
            counters = co_await self->engine_->counters();
        }
        if (action == QStringLiteral("blockedBytes")) {
            co_return reply({{QStringLiteral("value"), counters.blocked}});
        }
        co_return reply(
            {{QStringLiteral("up"), counters.up}, {QStringLiteral("down"), counters.down}});
    }
    if (action == QStringLiteral("failoverEvents")) {
        const auto after = message.value(QStringLiteral("after"));
        co_return reply(
            {{QStringLiteral("events"), self->failovers_.eventsAfter(sequenceAfter(after))}});
    }
    // An engine that does not simulate a failure falls through to the end, and the message is
    // treated like an unknown one.
    if (action == QStringLiteral("simulateEngineFailure") && self->engine_ &&
        self->engine_->simulateFailure()) {
        co_return reply({});
    }
    qCWarning(lcProvider) << "ignored a message the provider does not know";
    co_return std::nullopt;
}

// Swaps the configuration of a running or connecting tunnel: the engine is stopped, then the usual
// bring-up runs with the new list of fallbacks. The old list is dropped, and no failover is
// recorded for the change itself.
QCoro::Task<> PacketTunnelProvider::reload(QPointer<PacketTunnelProvider> self, QString config,
                                           QStringList fallbacks) {
    if (!self->started_ || !self->engine_ || !platform::isActive(self->status_)) {
        co_return;
    }
    // Makes a bring-up that is still waiting on the old configuration give up before the engine is
    // stopped under it.
    const auto generation = ++self->generation_;
    self->activeConfig_ = config;
    self->fallbacks_ = VpnPersistedState(config, fallbacks).fallbacks;
    self->keepState();
    co_await self->engine_->stop();
    // Without this check, a stop that came while the engine was stopping would be undone by the
    // new bring-up.
    if (self && generation == self->generation_) {
        co_await bringUp(self, generation);
    }
}

} // namespace tovani::provider
