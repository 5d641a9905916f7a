/*
 * Builds the model, holds its observed state, and runs start-up, disconnecting and the handling of
 * exit-location answers. Observed values are stored before their signal goes out, so a slot reads
 * the new value. bootstrap() loads the session, adopts a tunnel that is already up, lets deep
 * links through, and only then starts timers, resumes a pending sign-in and syncs. The flows are
 * coroutines, and state may change while one is suspended: a weak pointer tells them that the
 * model is gone, and intent_ that a newer action has overtaken them.
 */
#include "app-core/app_core_model.h"

#include <utility>

#include "app-core/tunnel_controller.h"
#include "app-core/vpn_log.h"
#include "kit/api/probe_urls.h"
#include "kit/probe/network_probe_transport.h"
#include "kit/route/xray_config_builder.h"
#include "platform/runtime/async.h"
#include "platform/desktop/defaults.h"
#include "platform/netext/linux/linux_vpn_system.h"
#include "platform/runtime/real_clock.h"
#include "platform/keychain/system_keychain.h"
#include "platform/runtime/worker_queue.h"

namespace tovani::app_core {

using namespace std::chrono_literals;

namespace {

constexpr auto kSyncInterval = 1800s;

// Stores `value`; true when it differs from what was there.
template <typename T> bool assign(T& member, const T& value) {
    if (member == value) {
        return false;
    }
    member = value;
    return true;
}

std::shared_ptr<AppSettings> standardSettings() {
    auto defaults = std::make_shared<platform::Defaults>(platform::Defaults::standardFilePath());
    return std::make_shared<AppSettings>(std::move(defaults), AppSettings::localeRegion(), false);
}

} // namespace

// Members initialise in the order the class declares them, not the order written here: clock_
// comes before probe_, whose default is built on it. The clock and the API client are held by
// reference and must outlive the model.
AppCoreModel::AppCoreModel(std::shared_ptr<AppSettings> settings, std::shared_ptr<AppTunnel> tunnel,
                           kit::APIClient& api, AppSessionStorage store,
                           std::optional<kit::DeviceIdentity> device,
                           std::shared_ptr<Analytics> analytics, SystemEvents systemEvents,
                           bool automaticActivities, Environment environment, QObject* parent)
    : QObject(parent),
      clock_(environment.clock ? *environment.clock : platform::RealClock::shared()),
      settings_(settings ? std::move(settings) : standardSettings()), api_(api),
      store_(std::move(store)), automaticActivities_(automaticActivities),
      systemEvents_(std::move(systemEvents)), network_(std::make_unique<kit::NetworkMonitor>()),
      device_(std::move(device)),
      analytics_(analytics ? std::move(analytics) : std::make_shared<NoopAnalytics>()),
      probe_(environment.probe ? std::move(environment.probe)
                               : std::make_shared<kit::Probe>(
                                     clock_, std::make_shared<kit::NetworkProbeTransport>(),
                                     kit::ProbeURLs::connectivityURLs())),
      probeOrigins_(environment.probeOrigins ? std::move(*environment.probeOrigins)
                                             : kit::ProbeURLs::bulkURLs()),
      random_(environment.random
                  ? std::move(environment.random)
                  : kit::ControlPlaneBackoff::Random(&kit::ControlPlaneBackoff::systemRandom)),
      configs_(
          environment.configBuilder
              ? std::move(environment.configBuilder)
              : ConfigCache::Builder([](const QString& link, const kit::RoutingOptions& routing) {
                    return kit::XrayConfigBuilder::build(link, routing);
                })) {
    if (tunnel) {
        tunnel_ = std::move(tunnel);
    } else {
        platform::LinuxVpnSystem::Options options;
        options.clock = &clock_;
        // Owned by the model because the controller below keeps working on it. It is declared
        // before tunnel_, so it is destroyed after it.
        ownVpnSystem_ = std::make_unique<platform::LinuxVpnSystem>(options);
        tunnel_ = std::make_shared<TunnelController>(
            *ownVpnSystem_, clock_,
            tunnel_shared::SharedVpnStateVault(
                platform::systemKeychain(),
                tunnel_shared::SharedVpnStateVault::configuredAccessGroup()));
    }
    if (!device_) {
        // Asked for now, ahead of bootstrap's keychain work, which keeps the
        // order of the calls the secret service sees.
        platform::spawn(readDevice(this));
    }
}

AppCoreModel::~AppCoreModel() {
    if (geoTask_) {
        geoTask_->cancel();
    }
}

// Static, with a weak pointer as its argument, so the task can outlive the model: the keychain may
// answer after the model is gone, and the result is then dropped.
QCoro::Task<void> AppCoreModel::readDevice(QPointer<AppCoreModel> self) {
    // Named: g++ 12 destroys a temporary in a co_await operand twice.
    auto read = [] {
        return kit::DeviceIdentity::current();
    };
    auto identity = co_await platform::WorkerQueue::keychain().run(std::move(read));
    if (!self) {
        co_return;
    }
    // Must be set before the waiters complete, since awaitDevice() dereferences device_ as soon as
    // it resumes.
    self->device_ = std::move(identity);
    // The exchange moves the list out first, so the loop runs over its own copy, whatever a
    // resumed waiter does to the model.
    for (auto& waiter : std::exchange(self->deviceWaiters_, {})) {
        waiter.complete(true);
    }
}

QCoro::Task<kit::DeviceIdentity> AppCoreModel::awaitDevice() {
    if (!device_) {
        // The list gets a copy of this completion, and readDevice() completes that copy. Its value
        // carries nothing; it only wakes the waiter, which then reads device_.
        platform::Completion<bool> known;
        deviceWaiters_.push_back(known);
        co_await known;
    }
    // A copy: QCoro moves from what co_return names.
    kit::DeviceIdentity device = *device_;
    co_return device;
}

// Observed state. -----------------------------------------------------------

void AppCoreModel::setSession(const std::optional<kit::Session>& session) {
    if (assign(session_, session)) {
        emit sessionChanged();
    }
}
void AppCoreModel::setPhase(Phase phase) {
    if (assign(phase_, phase)) {
        emit phaseChanged();
    }
}
void AppCoreModel::setConnectedAt(const std::optional<QDateTime>& date) {
    if (assign(connectedAt_, date)) {
        emit connectedAtChanged();
    }
}
void AppCoreModel::setUsingSavedRoute(bool value) {
    if (assign(usingSavedRoute_, value)) {
        emit usingSavedRouteChanged();
    }
}
void AppCoreModel::setExitGeo(const std::optional<kit::GeoInfo>& geo) {
    if (assign(exitGeo_, geo)) {
        emit exitGeoChanged();
    }
}
void AppCoreModel::setHomeGeo(const std::optional<kit::GeoInfo>& geo) {
    if (assign(homeGeo_, geo)) {
        emit homeGeoChanged();
    }
}
void AppCoreModel::setResolvingGeo(bool value) {
    if (assign(resolvingGeo_, value)) {
        emit resolvingGeoChanged();
    }
}
void AppCoreModel::setDownBps(double value) {
    if (assign(downBps_, value)) {
        emit downBpsChanged();
    }
}
void AppCoreModel::setUpBps(double value) {
    if (assign(upBps_, value)) {
        emit upBpsChanged();
    }
}
void AppCoreModel::setSessionDown(qint64 value) {
    if (assign(sessionDown_, value)) {
        emit sessionDownChanged();
    }
}
void AppCoreModel::setSessionUp(qint64 value) {
    if (assign(sessionUp_, value)) {
        emit sessionUpChanged();
    }
}
void AppCoreModel::setReady(bool value) {
    if (assign(ready_, value)) {
        emit readyChanged();
    }
}
void AppCoreModel::setExitNotice(const std::optional<ExitNotice>& notice) {
    if (assign(exitNotice_, notice)) {
        emit exitNoticeChanged();
    }
}

// Setting the same alert twice emits alertChanged once but raises windowRequest_ by two. Clearing
// the alert leaves the counter alone.
void AppCoreModel::setAlert(const std::optional<AppAlert>& alert) {
    if (alert_ != alert) {
        alert_ = alert;
        emit alertChanged();
    }
    // Even the same alert again must reach the tray, so it can show the window.
    if (alert) {
        ++windowRequest_;
        emit windowRequestChanged();
    }
}

void AppCoreModel::setShowDevices(bool show) {
    if (showDevices_ != show) {
        showDevices_ = show;
        emit showDevicesChanged();
    }
    // Asking again while the devices are already shown still raises the counter, without
    // showDevicesChanged; hiding them does not.
    if (show) {
        ++windowRequest_;
        emit windowRequestChanged();
    }
}

QDateTime AppCoreModel::now() const {
    return clock_.date();
}

double AppCoreModel::random() const {
    // Keeps an injected source within the range the backoff waits expect: 1.2 becomes 1.0 and -0.1
    // becomes 0.
    return std::clamp(random_(), 0.0, 1.0);
}

// Itself leaves the session's byte totals, the saved-route flag and the exit notice as they are.
void AppCoreModel::enterDisconnected() {
    setPhase(Phase::disconnected);
    setConnectedAt(std::nullopt);
    setDownBps(0);
    setUpBps(0);
    setExitGeo(std::nullopt);
    startGeoLookup(false);
}

QDateTime AppCoreModel::tunnelConnectedAtOrNow() const {
    return tunnel_->connectedAt().value_or(now());
}

// Lifecycle. ------------------------------------------------------------------

QCoro::Task<void> AppCoreModel::bootstrap() {
    if (bootstrapped_) {
        co_return;
    }
    // Set before the first suspension, so a second call made while this one waits returns at once;
    // it does not wait for the start-up to finish.
    bootstrapped_ = true;
    QPointer<AppCoreModel> self(this);
    const auto stored = co_await store_.load();
    if (!self) {
        co_return;
    }
    // A sign-in that finished during the read is newer than what was stored.
    if (!session_) {
        setSession(stored);
    }
    // Taken after the store read. A disconnect() or clearLocalAccount() from here on raises
    // intent_, and the isCurrent() checks below then neither mark the model connected nor connect
    // on launch.
    const qint64 bootIntent = intent_;

    // Installed before the refresh, so a status change during it is not missed. The tunnel is
    // shared and may outlive the model, hence the weak capture.
    tunnel_->setOnStatusChange([self](platform::VpnStatus) {
        if (self) {
            self->applyTunnelStatus();
        }
    });
    co_await tunnel_->refresh();
    if (!self) {
        co_return;
    }

    // A tunnel may already be running when the application starts. One that is reasserting counts
    // as connected too.
    const auto status = tunnel_->status();
    if (isCurrent(bootIntent) &&
        (status == platform::VpnStatus::connected || status == platform::VpnStatus::reasserting)) {
        setPhase(Phase::connected);
        setConnectedAt(tunnelConnectedAtOrNow());
    }

    // A session with an empty account id is reported like no account at all.
    std::optional<QString> accountId;
    if (session_ && !session_->accountId.isEmpty()) {
        accountId = session_->accountId;
    }
    analytics_->identify(accountId);
    // Must come before the pending link is handled: while ready_ is false, handleURL() would only
    // store the link again. It must also follow the session and phase above, which the link's
    // connect depends on.
    setReady(true);
    if (auto link = std::exchange(pendingLink_, std::nullopt)) {
        handleURL(*link);
    }

    if (automaticActivities_) {
        startTimers();
        installSystemEvents();
    }
    startGeoLookup(phase_ != Phase::disconnected);

    // Read before resuming a sign-in, because completeSignIn() runs its own forced sync. A sign-in
    // finished there therefore does not sync a second time here, nor does it trigger the connect
    // on launch.
    const bool signedIn = session_.has_value();
    co_await resumeProvisioning();
    if (!self) {
        co_return;
    }
    if (signedIn) {
        co_await sync(true);
        if (!self) {
            co_return;
        }
        // The sync can take long enough for the user to act, so intent and phase are checked again
        // before connecting.
        if (isCurrent(bootIntent) && (settings_->connectOnLaunch() || debugConnect) &&
            phase_ == Phase::disconnected) {
            co_await connect();
        }
    }
}

void AppCoreModel::startTimers() {
    QPointer<AppCoreModel> self(this);
    pollTimer_ = clock_.schedule(
        pollInterval,
        [self] {
            if (self) {
                platform::spawn(self->poll());
            }
        },
        true);
    // Every 1800 s, or 30 minutes, this runs an unforced sync, unlike the forced ones after
    // start-up and sign-in.
    syncTimer_ = clock_.schedule(
        kSyncInterval,
        [self] {
            if (self) {
                platform::spawn(self->sync(false));
            }
        },
        true);
}

void AppCoreModel::installSystemEvents() {
    if (!systemEvents_.install) {
        return;
    }
    QPointer<AppCoreModel> self(this);
    // The order of the two callbacks matters: first waking from sleep, then becoming active. Both
    // have the same signature, so swapping them would still compile.
    systemEvents_.install(
        [self] {
            if (self) {
                platform::spawn(self->handleWake());
            }
        },
        [self] {
            if (self) {
                platform::spawn(self->handleBecameActive());
            }
        });
}

QCoro::Task<void> AppCoreModel::resumeProvisioning() {
    if (session_) {
        co_return;
    }
    QPointer<AppCoreModel> self(this);
    const auto capability = co_await store_.loadProvisioning();
    // A sign-in may have finished while the store was read; resuming the old wait would then
    // replace the newer session.
    if (!self || session_ || !capability) {
        co_return;
    }
    const auto result = co_await pollProvisioning(*capability);
    if (!self || !result) {
        co_return;
    }
    // The method comes from the stored capability, even when polling moved on to a newer one.
    co_await completeSignIn(*result, capability->authMethod);
}

// Disconnect, connect failure, exit-location outcome. ----------------------------

QCoro::Task<void> AppCoreModel::disconnect() {
    constexpr auto kDownTimeout = 6s;
    QPointer<AppCoreModel> self(this);
    // Raised before the first suspension, so a connect still under way finds its own intent
    // outdated.
    ++intent_;
    setPhase(Phase::disconnecting);
    co_await tunnel_->stop();
    if (!self) {
        co_return;
    }
    co_await waitForTunnel(false, intent_, kDownTimeout);
    if (!self) {
        co_return;
    }
    enterDisconnected();
    analytics_->track(AnalyticsEvent::vpnDisconnect);
}

QCoro::Task<void> AppCoreModel::toggleConnection() {
    switch (phase_) {
    case Phase::disconnected:
        co_await connect();
        break;
    // A press while connecting cancels the attempt; one while disconnecting is ignored, as that
    // run already ends in the disconnected phase.
    case Phase::connecting:
    case Phase::connected:
        co_await disconnect();
        break;
    case Phase::disconnecting:
        break;
    }
}

// Sets the phase before the alert, so whoever reacts to the alert already sees the model
// disconnected. It does not stop the tunnel itself.
void AppCoreModel::connectFailed(const AppAlert& alert) {
    setPhase(Phase::disconnected);
    setConnectedAt(std::nullopt);
    setAlert(alert);
    analytics_->track(AnalyticsEvent::vpnConnectFailed, {{QStringLiteral("reason"), alert.id()}});
}

QString AppCoreModel::requestedExitCountry() const {
    // While the snooze lasts, an empty string asks for no particular country, but the user's
    // setting stays untouched and applies again from the exact moment the snooze ends.
    if (exitCountrySnoozeUntil_ && *exitCountrySnoozeUntil_ > now()) {
        return {};
    }
    return settings_->exitCountry();
}

void AppCoreModel::applyLocationOutcome(const std::optional<kit::SubLocation>& location) {
    constexpr std::chrono::seconds kRateLimitSnooze = 1h;
    if (!location) {
        setExitNotice(std::nullopt);
        return;
    }
    bool fallback = false;
    // A busy location counts as a fallback whatever the answer's flag says, and a disabled one
    // never does; the other reasons in the second group follow the flag.
    switch (location->reason) {
    case kit::ExitLocationReason::busy:
        fallback = true;
        break;
    case kit::ExitLocationReason::none:
    case kit::ExitLocationReason::unavailable:
    case kit::ExitLocationReason::pinned:
    case kit::ExitLocationReason::unknown:
        fallback = location->fallback;
        break;
    case kit::ExitLocationReason::disabled:
        break;
    case kit::ExitLocationReason::rateLimited:
        // With an answer at 14:00, requestedExitCountry() returns an empty string until 15:00.
        // Returning here also skips the fallback event.
        exitCountrySnoozeUntil_ = now().addSecs(kRateLimitSnooze.count());
        setExitNotice(ExitNotice::rateLimited());
        return;
    }
    if (!fallback) {
        setExitNotice(std::nullopt);
        return;
    }
    setExitNotice(ExitNotice::fallback(location->requested, location->served));
    // The notice keeps the values as answered, while the event gets upper-case ones with
    // placeholders: "de" requested and nothing served becomes "DE" and "UNKNOWN".
    const QString requested =
        location->requested.isEmpty() ? QStringLiteral("AUTO") : location->requested.toUpper();
    const QString served = location->served && !location->served->isEmpty()
                               ? location->served->toUpper()
                               : QStringLiteral("UNKNOWN");
    analytics_->track(AnalyticsEvent::locationFallback,
                      {{QStringLiteral("requested"), requested},
                       {QStringLiteral("served"), served},
                       {QStringLiteral("reason"), kit::rawValue(location->reason)}});
}

} // namespace tovani::app_core
