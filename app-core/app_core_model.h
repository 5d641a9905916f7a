#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app-core/analytics.h"
#include "app-core/app_alert.h"
#include "app-core/app_session_storage.h"
#include "app-core/app_settings.h"
#include "app-core/app_tunnel.h"
#include "app-core/config_cache.h"
#include "app-core/connect_run.h"
#include "app-core/exit_notice.h"
#include "app-core/phase.h"
#include "app-core/system_events.h"
#include "kit/api/api_client.h"
#include "kit/api/answers/auth_result.h"
#include "kit/network/control_plane_backoff.h"
#include "kit/account/device_identity.h"
#include "kit/api/answers/geo_info.h"
#include "kit/network/network_monitor.h"
#include "kit/probe/probe.h"
#include "kit/api/answers/provisioning_capability.h"
#include "kit/account/session.h"
#include "kit/api/answers/sub_snapshot.h"
#include "platform/runtime/cancellation_token.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/completion.h"

namespace tovani::platform {
class VpnSystem;
}

namespace tovani::app_core {

// What the model needs beside the collaborators the application names:
// the clock every wait and timer runs on, the route probe and where it
// downloads from, and the random source of the jittered waits.
struct AppCoreEnvironment {
    // Default: the real clock.
    platform::Clock* clock = nullptr;
    // Default: a probe over the network on `clock`, to ProbeURLs::connectivityURLs().
    std::shared_ptr<kit::Probe> probe;
    // Default: ProbeURLs::bulkURLs().
    std::optional<QList<QUrl>> probeOrigins;
    // Uniform in [0, 1]; default: the system's secure generator.
    kit::ControlPlaneBackoff::Random random;
    // Default: the Xray configuration builder with this application's fixed routes.
    ConfigCache::Builder configBuilder;
};

// The application's core model: everything the screens show about the account
// and the connection, and the flows that change it (bootstrap, connect with
// route verification, disconnect, the poll, the backend sync, the account
// flows). Main thread only; the screens observe its properties.
class AppCoreModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::optional<tovani::kit::Session> session READ session NOTIFY sessionChanged)
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY sessionChanged)
    Q_PROPERTY(tovani::app_core::Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(std::optional<QDateTime> connectedAt READ connectedAt NOTIFY connectedAtChanged)
    Q_PROPERTY(bool usingSavedRoute READ usingSavedRoute NOTIFY usingSavedRouteChanged)
    Q_PROPERTY(std::optional<tovani::kit::GeoInfo> exitGeo READ exitGeo NOTIFY exitGeoChanged)
    Q_PROPERTY(std::optional<tovani::kit::GeoInfo> homeGeo READ homeGeo NOTIFY homeGeoChanged)
    Q_PROPERTY(bool resolvingGeo READ resolvingGeo NOTIFY resolvingGeoChanged)
    Q_PROPERTY(double downBps READ downBps NOTIFY downBpsChanged)
    Q_PROPERTY(double upBps READ upBps NOTIFY upBpsChanged)
    Q_PROPERTY(qint64 sessionDown READ sessionDown NOTIFY sessionDownChanged)
    Q_PROPERTY(qint64 sessionUp READ sessionUp NOTIFY sessionUpChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(std::optional<tovani::app_core::ExitNotice> exitNotice READ exitNotice NOTIFY
                   exitNoticeChanged)
    Q_PROPERTY(std::optional<tovani::app_core::AppAlert> alert READ alert WRITE setAlert NOTIFY
                   alertChanged)
    Q_PROPERTY(bool killSwitchHolds READ killSwitchHolds NOTIFY killSwitchHoldsChanged)
    Q_PROPERTY(int windowRequest READ windowRequest NOTIFY windowRequestChanged)
    Q_PROPERTY(bool showDevices READ showDevices WRITE setShowDevices NOTIFY showDevicesChanged)

public:
    using Environment = AppCoreEnvironment;

    // Absent settings: the standard user defaults, the locale's region, no
    // local sites. Absent tunnel: a controller of the ".PacketTunnel" provider
    // on this machine's VPN service. Absent device: this machine's identity,
    // read from the keychain on its worker queue, so a slow or hung secret
    // service never holds up the caller. Nothing else starts before bootstrap().
    AppCoreModel(std::shared_ptr<AppSettings> settings, std::shared_ptr<AppTunnel> tunnel,
                 kit::APIClient& api, AppSessionStorage store,
                 std::optional<kit::DeviceIdentity> device, std::shared_ptr<Analytics> analytics,
                 SystemEvents systemEvents, bool automaticActivities, Environment environment = {},
                 QObject* parent = nullptr);
    ~AppCoreModel() override;

    AppSettings& settings() const { return *settings_; }
    AppTunnel& tunnel() const { return *tunnel_; }
    kit::APIClient& api() const { return api_; }
    kit::NetworkMonitor& network() const { return *network_; }
    // This machine's identity once the keychain gave it; empty before.
    kit::DeviceIdentity device() const { return device_.value_or(kit::DeviceIdentity{}); }
    // This machine's identity, waiting for the keychain when it is not known yet.
    QCoro::Task<kit::DeviceIdentity> awaitDevice();
    Analytics& analytics() const { return *analytics_; }
    bool automaticActivities() const { return automaticActivities_; }
    platform::Clock& clock() const { return clock_; }

    // Called with 2.0 on every poll tick while connected.
    std::function<void(double)> onConnectedTick;
    // Also asks for the connect on launch.
    bool debugConnect = false;

    // Observed state.
    const std::optional<kit::Session>& session() const { return session_; }
    bool isSignedIn() const { return session_.has_value(); }
    Phase phase() const { return phase_; }
    std::optional<QDateTime> connectedAt() const { return connectedAt_; }
    bool usingSavedRoute() const { return usingSavedRoute_; }
    std::optional<kit::GeoInfo> exitGeo() const { return exitGeo_; }
    std::optional<kit::GeoInfo> homeGeo() const { return homeGeo_; }
    bool resolvingGeo() const { return resolvingGeo_; }
    double downBps() const { return downBps_; }
    double upBps() const { return upBps_; }
    qint64 sessionDown() const { return sessionDown_; }
    qint64 sessionUp() const { return sessionUp_; }
    bool ready() const { return ready_; }
    std::optional<ExitNotice> exitNotice() const { return exitNotice_; }
    std::optional<AppAlert> alert() const { return alert_; }
    // The tunnel is down and the kill switch of "Always on" keeps the traffic
    // blocked, with nothing bringing the tunnel back: nothing leaves exposed.
    bool killSwitchHolds() const { return killSwitchHolds_; }
    // Every present alert and every request to show the devices raises it, so
    // the tray can bring the main window forward.
    int windowRequest() const { return windowRequest_; }
    bool showDevices() const { return showDevices_; }

    void setAlert(const std::optional<AppAlert>& alert);
    void setShowDevices(bool show);

    // Flow state, readable for the screens and tests.
    const kit::ControlPlaneBackoff& backoff() const { return backoff_; }
    bool connecting() const { return connecting_; }
    bool syncing() const { return syncing_; }
    bool polling() const { return polling_; }
    qint64 intent() const { return intent_; }
    qint64 syncGeneration() const { return syncGeneration_; }
    std::optional<QDateTime> exitCountrySnoozeUntil() const { return exitCountrySnoozeUntil_; }
    // The value equals the intent counter.
    bool isCurrent(qint64 intent) const { return intent == intent_; }

    // Lifecycle.
    QCoro::Task<void> bootstrap();
    void startTimers();
    void installSystemEvents();
    QCoro::Task<void> resumeProvisioning();

    // Connect and disconnect.
    QCoro::Task<void> connect();
    QCoro::Task<void> disconnect();
    QCoro::Task<void> toggleConnection();
    void connectFailed(const AppAlert& alert);
    QString requestedExitCountry() const;
    void applyLocationOutcome(const std::optional<kit::SubLocation>& location);

    // Route verification. A link's configuration is built once for a connect
    // and once for the poll's candidate list, as long as the routing options stay.
    // Throws kit::XrayConfigError.
    QString makeConfig(const QString& link) const;
    std::optional<QString> tryMakeConfig(const QString& link) const;
    QStringList fallbackConfigs(const QString& primary) const;
    // The waits take a duration, or a time in seconds such as a route policy's gap.
    QCoro::Task<bool> waitForTunnel(bool connected, qint64 intent, platform::Millis timeout);
    QCoro::Task<bool> waitForTunnel(bool connected, qint64 intent, double timeoutSeconds);
    QCoro::Task<bool> sleep(qint64 intent, platform::Millis duration);
    QCoro::Task<bool> sleep(qint64 intent, double seconds);
    // `deadline` is a point on the clock's monotonic time.
    QCoro::Task<bool> probeRoute(QString link, std::optional<kit::RoutePolicy> policy,
                                 platform::Millis deadline, qint64 intent);
    // Reports a probe's outcome in a task of its own that nobody waits for.
    void reportRouteOutcome(QString token, QString diagnosticContextId, int candidateOrdinal,
                            bool success);
    QCoro::Task<std::optional<QString>> reconnectAvoidingTransport(std::optional<QString> host,
                                                                   qint64 intent);

    // Poll, traffic, failover events, geolocation.
    QCoro::Task<void> poll();
    void applyTunnelStatus();
    // Raises the alert when the tunnel's end left part of its network set-up,
    // and takes it back once that is gone.
    void applyTunnelLeftover();
    // Follows whether the kill switch holds, raising its alert when it starts
    // to and taking it back when it stops.
    void applyKillSwitch();
    QCoro::Task<void> updateTraffic();
    QCoro::Task<void> pollFailoverEvents();
    void startGeoLookup(bool exit);

    // Backend sync and the settings that change a running tunnel.
    QCoro::Task<void> sync(bool force);
    QCoro::Task<void> sync(bool force, bool locationChanged);
    QCoro::Task<void> recoverControlPlane();
    QCoro::Task<void> handleWake();
    QCoro::Task<void> handleBecameActive();
    QCoro::Task<void> reloadTunnelConfig();
    // Stores the switch; off reaches the installed configuration whatever the
    // phase, on only a connected tunnel: a connect under way applies the
    // switch's latest value as it ends connected, else the next connect takes it.
    QCoro::Task<void> setAlwaysOn(bool enabled);
    QCoro::Task<void> selectExitCountry(QString code);

    // Account flows and deep links.
    QCoro::Task<void> completeSignIn(kit::AuthResult result, QString method);
    // Sets the session and waits until the store has it.
    QCoro::Task<void> persistSession(kit::Session session);
    QCoro::Task<std::optional<kit::AuthResult>>
    pollProvisioning(kit::ProvisioningCapability capability);
    QCoro::Task<void> signOut();
    QCoro::Task<bool> deleteAccount();
    QCoro::Task<void> clearLocalAccount();
    QCoro::Task<void> handleSessionExpired();
    // `text` is the opened URL as written: its scheme and host compare exactly.
    // Before `ready` only the latest link is kept, and handled once bootstrap
    // has read the account (a signed-out start ignores a connect).
    void handleURL(const QString& text);

signals:
    void sessionChanged();
    void phaseChanged();
    void connectedAtChanged();
    void usingSavedRouteChanged();
    void exitGeoChanged();
    void homeGeoChanged();
    void resolvingGeoChanged();
    void downBpsChanged();
    void upBpsChanged();
    void sessionDownChanged();
    void sessionUpChanged();
    void readyChanged();
    void exitNoticeChanged();
    void alertChanged();
    void killSwitchHoldsChanged();
    void windowRequestChanged();
    void showDevicesChanged();

private:
    static QCoro::Task<void> readDevice(QPointer<AppCoreModel> self);
    // Setters of the observed state: they notify only on a real change.
    void setSession(const std::optional<kit::Session>& session);
    void setPhase(Phase phase);
    void setConnectedAt(const std::optional<QDateTime>& date);
    void setUsingSavedRoute(bool value);
    void setExitGeo(const std::optional<kit::GeoInfo>& geo);
    void setHomeGeo(const std::optional<kit::GeoInfo>& geo);
    void setResolvingGeo(bool value);
    void setDownBps(double value);
    void setUpBps(double value);
    void setSessionDown(qint64 value);
    void setSessionUp(qint64 value);
    void setReady(bool value);
    void setExitNotice(const std::optional<ExitNotice>& notice);

    // A connect run after the guard, `intent` being the run's: its steps in
    // their order, then success or the one ending.
    QCoro::Task<void> runConnect(qint64 intent);
    QCoro::Task<ConnectStep> connectSteps(ConnectRun& run);
    // The steps; each returns how the run ends, or nothing to go on.
    QCoro::Task<ConnectStep> beginConnect(ConnectRun& run);
    QCoro::Task<ConnectStep> chooseRoute(ConnectRun& run);
    QCoro::Task<ConnectStep> takeSnapshotRoute(ConnectRun& run, const kit::SubSnapshot& snapshot);
    QCoro::Task<ConnectStep> startTunnel(ConnectRun& run);
    QCoro::Task<ConnectStep> verifyCandidates(ConnectRun& run);
    QCoro::Task<ConnectStep> avoidFailedTransport(ConnectRun& run);
    QCoro::Task<ConnectStep> acceptCandidate(ConnectRun& run);
    QCoro::Task<ConnectStep> followAlwaysOn(ConnectRun& run);
    // Reports a candidate's probe when the snapshot's policy asks for it.
    void reportProbe(const ConnectRun& run, const QString& candidate, bool works);
    void enterConnected(const ConnectRun& run);
    // The tunnel stopped when the run may have started it, the alert, then finishConnect().
    QCoro::Task<void> endConnect(const ConnectRun& run, ConnectEnd end);
    // Ends a connect run: `connecting` off, then the phase follows the tunnel.
    void finishConnect();
    // The route answers connect and sync treat alike. 401: the phase falls to
    // disconnected, then the account reset with its alert. 409: `session` with
    // its device blocked and the answer's `limit`, when it has one, stored and returned.
    QCoro::Task<void> applyUnauthorized();
    QCoro::Task<kit::Session> applyDeviceLimit(kit::Session session, std::optional<qint64> limit);
    // The phase falls to disconnected: no connection date, no rates, no exit
    // location, and the home location is looked up.
    void enterDisconnected();
    // The tunnel's connection date, or now.
    QDateTime tunnelConnectedAtOrNow() const;
    QDateTime now() const;
    double random() const;

    // The poll's period; its rates count bytes per second over one tick.
    static constexpr platform::Millis pollInterval = std::chrono::seconds(2);

    // Tasks started and dropped: the geolocation lookup holds the model weakly,
    // the outcome report only the backend client.
    static QCoro::Task<void> resolveGeo(QPointer<AppCoreModel> model, bool exit,
                                        platform::CancellationToken token);
    static QCoro::Task<void> reportTask(QPointer<kit::APIClient> api, QString token,
                                        QString diagnosticContextId, int candidateOrdinal,
                                        bool success);

    platform::Clock& clock_;
    // Set when the model made its own tunnel.
    std::unique_ptr<platform::VpnSystem> ownVpnSystem_;
    std::shared_ptr<AppSettings> settings_;
    std::shared_ptr<AppTunnel> tunnel_;
    kit::APIClient& api_;
    AppSessionStorage store_;
    const bool automaticActivities_;
    SystemEvents systemEvents_;
    std::unique_ptr<kit::NetworkMonitor> network_;
    std::optional<kit::DeviceIdentity> device_;
    // Callers of device() waiting for the keychain.
    std::vector<platform::Completion<bool>> deviceWaiters_;
    std::shared_ptr<Analytics> analytics_;
    std::shared_ptr<kit::Probe> probe_;
    QList<QUrl> probeOrigins_;
    kit::ControlPlaneBackoff::Random random_;
    mutable ConfigCache configs_;
    // The session's links the poll last matched the running configuration against.
    QStringList pollCandidates_;

    std::optional<kit::Session> session_;
    Phase phase_ = Phase::disconnected;
    std::optional<QDateTime> connectedAt_;
    bool usingSavedRoute_ = false;
    std::optional<kit::GeoInfo> exitGeo_;
    std::optional<kit::GeoInfo> homeGeo_;
    bool resolvingGeo_ = false;
    double downBps_ = 0;
    double upBps_ = 0;
    qint64 sessionDown_ = 0;
    qint64 sessionUp_ = 0;
    bool ready_ = false;
    std::optional<ExitNotice> exitNotice_;
    std::optional<AppAlert> alert_;
    bool killSwitchHolds_ = false;
    int windowRequest_ = 0;
    bool showDevices_ = false;

    kit::ControlPlaneBackoff backoff_;
    std::unique_ptr<platform::TimerHandle> pollTimer_;
    std::unique_ptr<platform::TimerHandle> syncTimer_;
    bool connecting_ = false;
    bool syncing_ = false;
    bool polling_ = false;
    bool bootstrapped_ = false;
    // The latest deep link that came before `ready`.
    std::optional<QString> pendingLink_;
    qint64 intent_ = 0;
    qint64 syncGeneration_ = 0;
    // What the tunnel had left behind when the model last looked.
    std::optional<platform::TunnelLeftover> shownLeftover_;
    std::optional<TrafficBytes> lastTraffic_;
    std::optional<qint64> lastBlocked_;
    // The running geolocation lookup.
    std::optional<platform::CancellationToken> geoTask_;
    std::optional<QDateTime> exitCountrySnoozeUntil_;
};

} // namespace tovani::app_core
