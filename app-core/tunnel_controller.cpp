/*
 * Turns requests about the app's VPN tunnel into calls on the platform's VPN service and JSON
 * messages to the running provider. The configuration texts travel in one of two ways: as start
 * options in system-extension mode, otherwise through a keychain vault that is filled before the
 * start and emptied by stop(). manager_ holds the configuration in use and status_ the last known
 * status, and both steer what later calls do. The controller can be destroyed while a coroutine is
 * suspended, so the coroutines test a QPointer to it before they use its members again. Messages
 * go through send(), which gives nothing when no session is live or no answer comes in time.
 */
#include "app-core/tunnel_controller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

#include "app-core/provider_reply.h"
#include "app-core/vpn_log.h"
#include "platform/runtime/completion.h"
#include "platform/runtime/worker_queue.h"
#include "tunnel-shared/vpn_persisted_state.h"
#include "tunnel-shared/vpn_provider_configuration.h"

namespace tovani::app_core {

using platform::NetextError;
using platform::OnDemandRule;
using platform::TunnelProviderManager;
using platform::TunnelProviderProtocol;
using platform::VpnConnection;
using platform::VpnStatus;
using tunnel_shared::VpnPersistedState;
using tunnel_shared::VpnProviderConfiguration;

namespace {

const QString kServerAddress = QStringLiteral("Tovani");
const QString kDescription = QStringLiteral("Tovani");

const QString kAction = QStringLiteral("action");
// Names the text in the start options, in the reload message and in the answer to activeConfig, so
// the provider has to use the same key in all three.
const QString kConfig = QStringLiteral("config");
const QString kFallbacks = QStringLiteral("fallbacks");

// Reasserting counts as up, since the provider is still there while it restores the connection;
// connecting does not count.
bool isUpOrReasserting(VpnStatus status) {
    return status == VpnStatus::connected || status == VpnStatus::reasserting;
}

// A request is an object with its name under "action" and its arguments beside it, such as
// {"action":"failoverEvents","after":1}.
QJsonObject message(const QString& action) {
    return QJsonObject{{kAction, action}};
}

// The vault's keychain calls run on the keychain queue, in the order asked.
// Each work is named before the co_await: g++ 12 destroys a temporary in a
// co_await operand twice.
QCoro::Task<bool> saveState(tunnel_shared::SharedVpnStateVault vault, VpnPersistedState state) {
    // Captures copies, so the queued work stays valid if the controller is destroyed before its
    // turn comes.
    auto save = [vault, state] {
        return vault.save(state).ok();
    };
    co_return co_await platform::WorkerQueue::keychain().run(std::move(save));
}

QCoro::Task<bool> removeState(tunnel_shared::SharedVpnStateVault vault) {
    auto remove = [vault] {
        return vault.remove().ok();
    };
    co_return co_await platform::WorkerQueue::keychain().run(std::move(remove));
}

// Keeps the stored configuration and replaces its fallbacks; true when
// nothing is stored.
QCoro::Task<bool> saveFallbacks(tunnel_shared::SharedVpnStateVault vault, QStringList fallbacks) {
    // Load and save form one job on the queue. As two jobs, another save could run between them
    // and its configuration would be overwritten with the older one.
    auto save = [vault, fallbacks] {
        const auto stored = vault.load();
        // A load that fails ends like an empty vault: true, with nothing written. False means that
        // the save itself failed.
        return !stored.ok() || !stored.value() ||
               vault.save(VpnPersistedState(stored.value()->config, fallbacks)).ok();
    };
    co_return co_await platform::WorkerQueue::keychain().run(std::move(save));
}

// Saves the manager's settings and loads them back, logging each failure and
// going on; false when `owner` went away on the way.
QCoro::Task<bool> saveAndReload(QPointer<TunnelController> owner,
                                std::shared_ptr<platform::TunnelProviderManager> manager) {
    if (const auto failure = co_await manager->saveToPreferences()) {
        qCWarning(lcVpn).noquote()
            << "saving the VPN configuration failed:" << failure->localizedDescription;
    }
    if (!owner) {
        co_return false;
    }
    // Runs after a failed save as well, so that the manager goes back to the stored settings;
    // writeOnDemand() relies on this. The shared pointer keeps the manager alive through both
    // waits, whatever happens to the owner.
    if (const auto failure = co_await manager->loadFromPreferences()) {
        qCWarning(lcVpn).noquote()
            << "reloading the VPN configuration failed:" << failure->localizedDescription;
    }
    co_return bool(owner);
}

} // namespace

// The two literals join into one: an app identifier of app.example gives app.example.PacketTunnel.
// loadManager() looks for this id among the installed configurations.
QString TunnelController::defaultProviderId() {
    return QStringLiteral(TOVANI_APP_IDENTIFIER ".PacketTunnel");
}

// runningStates_ takes its keychain from vault_, so vault_ has to stay declared ahead of it in the
// class: members are initialised in the order of their declaration, not of this list.
TunnelController::TunnelController(platform::VpnSystem& system, platform::Clock& clock,
                                   tunnel_shared::SharedVpnStateVault vault, QString providerId,
                                   ActivationStep activateSystemExtension, QObject* parent)
    : QObject(parent), vault_(std::move(vault)), runningStates_(vault_.keychain()),
      providerId_(std::move(providerId)),
      activateSystemExtension_(std::move(activateSystemExtension)), system_(system), clock_(clock) {
    // The context object makes the observer do nothing once the controller is gone.
    connect(&system_, &platform::VpnSystem::statusDidChange, this,
            &TunnelController::onStatusNotification);
}

// Empty without a loaded configuration and also when that configuration has no connection. The
// getters below guard against the same two cases.
std::optional<QDateTime> TunnelController::connectedAt() const {
    if (!manager_ || !manager_->connection()) {
        return std::nullopt;
    }
    return manager_->connection()->connectedDate();
}

std::optional<platform::TunnelLeftover> TunnelController::leftover() const {
    if (!manager_ || !manager_->connection()) {
        return std::nullopt;
    }
    return manager_->connection()->leftover();
}

std::optional<platform::TunnelRefusal> TunnelController::refusal() const {
    if (!manager_ || !manager_->connection()) {
        return std::nullopt;
    }
    return manager_->connection()->refusal();
}

bool TunnelController::killSwitchHolds() const {
    return manager_ && manager_->connection() && manager_->connection()->killSwitchHolds();
}

// Reads the status from the connection at this moment, so a notification that arrives late still
// brings the present value. Until a configuration is loaded, the connection of any other one is
// accepted too.
void TunnelController::onStatusNotification(VpnConnection* connection) {
    if (!connection) {
        return;
    }
    // Once a configuration is loaded only its own connection counts.
    if (manager_ && manager_->connection() != connection) {
        return;
    }
    status_ = connection->status();
    reportStatus(status_);
}

void TunnelController::reportStatus(VpnStatus status) {
    // Calls a copy, because the handler may set another handler while it runs, and that would
    // destroy the function being executed.
    if (auto handler = onStatusChange_) {
        handler(status);
    }
}

// Prefers the configuration with this controller's provider id and otherwise takes the first one:
// of [other, own] it picks own, of [other] it picks other, which configure() then points at this
// provider. A null manager without an error means that nothing is installed.
QCoro::Task<TunnelController::LoadedManager> TunnelController::loadManager() {
    QPointer<TunnelController> self(this);
    auto loaded = co_await system_.loadAllFromPreferences();
    if (!self) {
        // Given as an error, because a null manager alone would tell the caller that nothing is
        // installed.
        co_return LoadedManager{nullptr,
                                NetextError{NetextError::Code::configurationReadWriteFailed,
                                            QStringLiteral("The tunnel controller is gone.")}};
    }
    if (loaded.error) {
        qCWarning(lcVpn).noquote()
            << "loading the VPN configurations failed:" << loaded.error->localizedDescription;
        co_return LoadedManager{nullptr, loaded.error};
    }
    for (const auto& manager : loaded.managers) {
        const auto protocol = manager->protocolConfiguration();
        if (protocol && protocol->providerBundleIdentifier == providerId_) {
            co_return LoadedManager{manager, std::nullopt};
        }
    }
    co_return LoadedManager{loaded.managers.isEmpty() ? nullptr : loaded.managers.first(),
                            std::nullopt};
}

// Changes the manager in memory only; a save has to follow. It starts from the protocol already
// there, so fields not set here keep their values.
void TunnelController::configure(TunnelProviderManager& manager, bool onDemand) const {
    auto protocol = manager.protocolConfiguration().value_or(TunnelProviderProtocol{});
    protocol.providerBundleIdentifier = providerId_;
    protocol.serverAddress = kServerAddress;
    protocol.providerConfiguration = VpnProviderConfiguration::providerConfiguration();
    protocol.excludeLocalNetworks = true;
    manager.setProtocolConfiguration(protocol);
    manager.setLocalizedDescription(kDescription);
    manager.setEnabled(true);
    // The rules and the switch change together, so a disabled manager holds no rule that a later
    // enabling would bring back.
    if (onDemand) {
        manager.setOnDemandRules({OnDemandRule::connectOnAnyInterface()});
        manager.setOnDemandEnabled(true);
    } else {
        manager.setOnDemandRules({});
        manager.setOnDemandEnabled(false);
    }
}

QCoro::Task<void> TunnelController::refresh() {
    QPointer<TunnelController> self(this);
    auto loaded = co_await loadManager();
    if (!self) {
        co_return;
    }
    // After a failed load the manager is null as well, so the controller falls back to invalid
    // just as if nothing were installed. The status is reported even when it has not changed.
    manager_ = loaded.manager;
    const auto* connection = manager_ ? manager_->connection() : nullptr;
    status_ = connection ? connection->status() : VpnStatus::invalid;
    reportStatus(status_);
}

// Installs the configuration without starting the tunnel. False covers a refused activation, a
// failed load, save or reload, and a controller that went away.
QCoro::Task<bool> TunnelController::prepare() {
    QPointer<TunnelController> self(this);
    if (activateSystemExtension_) {
        const bool activated = co_await activateSystemExtension_();
        if (!self || !activated) {
            co_return false;
        }
    }
    auto manager = manager_;
    if (!manager) {
        auto loaded = co_await loadManager();
        if (!self || loaded.error) {
            co_return false;
        }
        // A new manager is known only to this coroutine until the save below stores it.
        manager = loaded.manager ? loaded.manager : system_.makeManager();
    }
    // An installed configuration keeps its on-demand setting.
    configure(*manager, manager->isOnDemandEnabled());
    auto failure = co_await manager->saveToPreferences();
    if (self && !failure) {
        failure = co_await manager->loadFromPreferences();
    }
    if (!self) {
        co_return false;
    }
    if (failure) {
        qCWarning(lcVpn).noquote()
            << "installing the VPN configuration failed:" << failure->localizedDescription;
        co_return false;
    }
    // Set last, so that a failed installation leaves the controller with the manager it had
    // before.
    manager_ = manager;
    co_return true;
}

// An empty result means that the tunnel was asked to start, not that it is up; the status tells
// that later. The order is fixed: the provider's state is in place first, then the configuration
// with its rule is saved, and only then comes the start.
QCoro::Task<std::optional<TunnelStartError>>
TunnelController::start(QString config, QStringList fallbacks, bool onDemand) {
    QPointer<TunnelController> self(this);
    // Recorded before the first wait, so a setOnDemand() that comes in during the start overrides
    // this value and not the other way round.
    wantedOnDemand_ = onDemand;
    QVariantMap options;
    if (systemExtensionMode()) {
        options = {{kConfig, config}, {kFallbacks, fallbacks}};
    } else {
        // Comes before the start because the provider finds its configuration in the vault. If the
        // save fails the start ends here, since the provider could only find an older state or
        // none.
        const bool saved = co_await saveState(vault_, VpnPersistedState(config, fallbacks));
        if (!self) {
            co_return TunnelError::noManager();
        }
        if (!saved) {
            qCWarning(lcVpn) << "storing the tunnel state failed";
            co_return TunnelError::secureState();
        }
        options = VpnProviderConfiguration::providerConfiguration();
    }

    auto manager = manager_;
    if (!manager) {
        auto loaded = co_await loadManager();
        if (!self) {
            co_return TunnelError::noManager();
        }
        if (loaded.error) {
            co_return *loaded.error;
        }
        manager = loaded.manager ? loaded.manager : system_.makeManager();
    }
    // The rule wanted now: setOnDemand() may have changed it during the waits above.
    configure(*manager, wantedOnDemand_);
    auto failure = co_await manager->saveToPreferences();
    if (self && !failure) {
        failure = co_await manager->loadFromPreferences();
    }
    // Only a controller or VPN service destroyed on the way ends here.
    if (!self) {
        co_return TunnelError::noManager();
    }
    if (failure) {
        qCWarning(lcVpn).noquote()
            << "saving the VPN configuration failed:" << failure->localizedDescription;
        co_return TunnelError::start(failure->localizedDescription);
    }
    // From here on, notifications from other connections are ignored.
    manager_ = manager;
    // Catches a setOnDemand() that came during the save and reload above. When the manager already
    // has the wanted setting this writes nothing.
    if (!co_await writeOnDemand(manager)) {
        co_return TunnelError::noManager();
    }

    auto* connection = manager->connection();
    if (!connection) {
        co_return TunnelError::noManager();
    }
    // Covers only a request that is refused on the spot; a tunnel that fails later shows it
    // through its status.
    if (const auto refused = connection->startVPNTunnel(options)) {
        qCWarning(lcVpn).noquote()
            << "starting the tunnel failed:" << refused->localizedDescription;
        co_return TunnelError::start(refused->localizedDescription);
    }
    qCInfo(lcVpn) << "tunnel start requested";
    // While the tunnel comes up: what the providers of tunnels whose
    // configuration is gone (an earlier sign-in's) kept is not wanted.
    co_await forgetRunningStates(self, true);
    // Trouble in the cleanup is logged there and does not turn the requested start into an error.
    co_return std::nullopt;
}

// The order matters: the provider is told to forget while its session still lives, the on-demand
// rule is switched off and saved, and then the tunnel is stopped. With the rule still on, the
// system could bring the tunnel up again right after the stop.
QCoro::Task<void> TunnelController::stop() {
    QPointer<TunnelController> self(this);
    auto manager = manager_;
    if (!manager) {
        auto loaded = co_await loadManager();
        if (!self) {
            co_return;
        }
        manager = loaded.manager;
    }
    // Lets the provider drop the configurations it was handed before the tunnel goes down.
    if (systemExtensionMode() && platform::isActive(status_)) {
        // send() works through manager_, so a manager loaded just above has to be put there first.
        if (!manager_) {
            manager_ = manager;
        }
        co_await send(message(QStringLiteral("forget")));
        if (!self) {
            co_return;
        }
    }
    // Also reaches a writeOnDemand() still waiting for its save: it compares with this value
    // afterwards and writes the rule off.
    wantedOnDemand_ = false;
    if (manager) {
        manager->setOnDemandEnabled(false);
        manager->setOnDemandRules({});
        // False means only that the controller is gone. A failed save is logged and the tunnel is
        // stopped all the same.
        if (!co_await saveAndReload(self, manager)) {
            co_return;
        }
        manager_ = manager;
        if (auto* connection = manager->connection()) {
            connection->stopVPNTunnel();
            // The connection shows the stop at once; its notification comes
            // later, and until then the status must not still say connected.
            status_ = connection->status();
        }
    }
    // Done even when no configuration was found, so a state left in the vault goes too.
    if (!systemExtensionMode() && !co_await removeState(vault_)) {
        qCWarning(lcVpn) << "deleting the tunnel state failed";
    }
}

QCoro::Task<void> TunnelController::setOnDemand(bool enabled) {
    wantedOnDemand_ = enabled;
    // Without a configuration a start under way takes the value.
    if (const auto manager = manager_) {
        co_await writeOnDemand(manager);
    }
}

// Repeats until the manager agrees with the latest wish. Say true is being saved and
// setOnDemand(false) arrives meanwhile: written is true but the wish is false, so a second round
// saves false and the loop ends. The result is false only when the controller went away, not when
// a save failed.
QCoro::Task<bool> TunnelController::writeOnDemand(std::shared_ptr<TunnelProviderManager> manager) {
    QPointer<TunnelController> self(this);
    bool written = wantedOnDemand_;
    while (manager->isOnDemandEnabled() != written) {
        configure(*manager, written);
        if (!co_await saveAndReload(self, manager)) {
            co_return false;
        }
        // A failed save reloads the old value; only a value asked for during
        // the save is written again, so a failing save never loops.
        if (wantedOnDemand_ == written) {
            break;
        }
        written = wantedOnDemand_;
    }
    co_return true;
}

// Stops first, which also loads the configuration into manager_ if none was known, so there is
// something to remove.
QCoro::Task<void> TunnelController::remove() {
    QPointer<TunnelController> self(this);
    co_await stop();
    if (!self) {
        co_return;
    }
    if (const auto manager = manager_) {
        if (const auto failure = co_await manager->removeFromPreferences()) {
            qCWarning(lcVpn).noquote()
                << "removing the VPN configuration failed:" << failure->localizedDescription;
        }
        if (!self) {
            co_return;
        }
    }
    // Cleared even if the removal failed; the next call that needs a configuration loads the list
    // afresh.
    manager_ = nullptr;
    co_await forgetRunningStates(self, false);
}

// With keepStored, items of tunnels that still have a configuration stay: given items for a and b
// and a configuration for a alone, b goes. Without it the list of exceptions is empty and both go.
QCoro::Task<void> TunnelController::forgetRunningStates(QPointer<TunnelController> self,
                                                        bool keepStored) {
    if (!self) {
        co_return;
    }
    QStringList kept;
    if (keepStored) {
        const auto loaded = co_await self->system_.loadAllFromPreferences();
        // A failed load has to end here: with an empty list of exceptions, the removal would also
        // take the item of the tunnel just started.
        if (!self || loaded.error) {
            co_return;
        }
        for (const auto& manager : loaded.managers) {
            kept.append(manager->identifier());
        }
    }
    // Named: g++ 12 destroys a temporary in a co_await operand twice.
    auto remove = [items = self->runningStates_, kept] {
        return items.removeAllBut(kept);
    };
    if (const int result = co_await platform::WorkerQueue::keychain().run(std::move(remove));
        result != platform::keychain_status::success) {
        qCWarning(lcVpn) << "what earlier tunnels ran is still kept: the keychain answered status"
                         << result;
    }
}

// Gives nothing when there is no manager, no live session, a refused message or no answer in time;
// callers cannot tell these apart. The local copy of manager_ keeps the manager alive during the
// wait, even if remove() clears the member.
QCoro::Task<std::optional<QByteArray>> TunnelController::send(QJsonObject message) {
    const auto manager = manager_;
    if (!manager) {
        co_return std::nullopt;
    }
    auto* connection = manager->connection();
    if (!connection || connection->status() == VpnStatus::invalid ||
        connection->status() == VpnStatus::disconnected) {
        co_return std::nullopt;
    }
    const auto bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // The answer and the time-out race; only the first one counts.
    platform::Completion<std::optional<QByteArray>> answered;
    // The reply handler and the timer below hold copies of one completion, so either can finish
    // the wait.
    const auto refused =
        connection->sendProviderMessage(bytes, [answered](std::optional<QByteArray> reply) mutable {
            answered.complete(std::move(reply));
        });
    if (refused) {
        co_return std::nullopt;
    }
    // Without this, a provider that never answers would leave the caller suspended for good.
    const auto timeout =
        clock_.schedule(messageTimeout, [answered]() mutable { answered.complete(std::nullopt); });
    // No member is used after this wait, so a controller destroyed meanwhile needs no check here.
    co_return co_await answered;
}

// Does nothing while the tunnel is down, and stores nothing either: the next start() brings its
// own texts.
QCoro::Task<void> TunnelController::reload(QString config, QStringList fallbacks) {
    if (!platform::isActive(status_)) {
        co_return;
    }
    if (!systemExtensionMode()) {
        QPointer<TunnelController> self(this);
        // Stored ahead of the message, so the vault matches what the provider is asked to run. If
        // the save fails, the message still goes out.
        if (!co_await saveState(vault_, VpnPersistedState(config, fallbacks))) {
            qCWarning(lcVpn) << "storing the tunnel state failed";
        }
        if (!self) {
            co_return;
        }
    }
    auto reload = message(QStringLiteral("reload"));
    reload.insert(kConfig, config);
    reload.insert(kFallbacks, QJsonArray::fromStringList(fallbacks));
    co_await send(std::move(reload));
}

// Leaves the running configuration alone: saveFallbacks() keeps the stored one, and the message
// carries only the new list.
QCoro::Task<void> TunnelController::setFallbacks(QStringList fallbacks) {
    if (!platform::isActive(status_)) {
        co_return;
    }
    if (!systemExtensionMode()) {
        QPointer<TunnelController> self(this);
        if (!co_await saveFallbacks(vault_, fallbacks)) {
            qCWarning(lcVpn) << "storing the tunnel state failed";
        }
        if (!self) {
            co_return;
        }
    }
    auto setFallback = message(QStringLiteral("setFallback"));
    // This message has its list under "configs", while reload uses "fallbacks" for the same kind
    // of list.
    setFallback.insert(QStringLiteral("configs"), QJsonArray::fromStringList(fallbacks));
    co_await send(std::move(setFallback));
}

// Answers false without a message while the tunnel is down or still connecting; only otherwise is
// the provider asked.
QCoro::Task<bool> TunnelController::isRunning() {
    if (!isUpOrReasserting(status_)) {
        co_return false;
    }
    const auto reply = co_await send(message(QStringLiteral("isRunning")));
    co_return ProviderReply::parse(reply).boolean(QStringLiteral("running"));
}

// Needs no status check of its own, since send() looks at the connection. With the tunnel stopped
// the result is an empty text.
QCoro::Task<QString> TunnelController::activeConfig() {
    const auto reply = co_await send(message(QStringLiteral("activeConfig")));
    co_return ProviderReply::parse(reply).text(kConfig);
}

QCoro::Task<TrafficBytes> TunnelController::trafficBytes() {
    const auto reply = ProviderReply::parse(co_await send(message(QStringLiteral("trafficBytes"))));
    co_return TrafficBytes{reply.integer(QStringLiteral("up")),
                           reply.integer(QStringLiteral("down"))};
}

QCoro::Task<qint64> TunnelController::blockedBytes() {
    const auto reply = co_await send(message(QStringLiteral("blockedBytes")));
    co_return ProviderReply::parse(reply).integer(QStringLiteral("value"));
}

// Pass the last sequence number already seen to get only newer events, or 0 to begin with the
// first.
QCoro::Task<QList<QJsonObject>> TunnelController::failoverEvents(qint64 after) {
    auto query = message(QStringLiteral("failoverEvents"));
    query.insert(QStringLiteral("after"), after);
    const auto reply = co_await send(std::move(query));
    co_return ProviderReply::parse(reply).objects(QStringLiteral("events"));
}

} // namespace tovani::app_core
