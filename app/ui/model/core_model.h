#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "app-core/app_alert.h"
#include "app-core/app_settings.h"
#include "app-core/phase.h"
#include "kit/api/answers/auth_result.h"
#include "kit/account/device_identity.h"
#include "kit/api/answers/geo_info.h"
#include "kit/api/answers/provisioning_capability.h"
#include "kit/account/session.h"

class QQmlEngine;
class QJSEngine;

namespace tovani::kit {
class APIClient;
}

namespace tovani::ui {

// The core model as the screens see it: every observed value in a form QML
// reads directly, and the operations the screens start. In QML it is the
// singleton `Core`. The state lives here; a subclass keeps it up to date
// (the live model from the application's core model, a fake in tests) and
// carries out the operations. Main thread only.
class CoreModel : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Core)
    QML_SINGLETON
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(bool isSignedIn READ isSignedIn NOTIFY sessionChanged)
    Q_PROPERTY(QString sessionEmail READ sessionEmail NOTIFY sessionChanged)
    Q_PROPERTY(QString accountId READ accountId NOTIFY sessionChanged)
    Q_PROPERTY(QString signInMethod READ signInMethod NOTIFY sessionChanged)
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(bool connectionCommandEnabled READ connectionCommandEnabled NOTIFY
                   connectionCommandEnabledChanged)
    Q_PROPERTY(bool usingSavedRoute READ usingSavedRoute NOTIFY usingSavedRouteChanged)
    // Each an object {ip, city, country, countryCode}, or null while unknown.
    Q_PROPERTY(QVariant exitGeo READ exitGeo NOTIFY exitGeoChanged)
    Q_PROPERTY(QVariant homeGeo READ homeGeo NOTIFY homeGeoChanged)
    Q_PROPERTY(double downBps READ downBps NOTIFY downBpsChanged)
    Q_PROPERTY(double upBps READ upBps NOTIFY upBpsChanged)
    // A date, or null while not connected.
    Q_PROPERTY(QVariant connectedAt READ connectedAt NOTIFY connectedAtChanged)
    Q_PROPERTY(AlertKind alertKind READ alertKind NOTIFY alertChanged)
    Q_PROPERTY(QString alertId READ alertId NOTIFY alertChanged)
    Q_PROPERTY(qint64 alertLimit READ alertLimit NOTIFY alertChanged)
    Q_PROPERTY(bool alertNetwork READ alertNetwork NOTIFY alertChanged)
    Q_PROPERTY(QString alertText READ alertText NOTIFY alertChanged)
    // The root command of a LeftBehindAdministrator alert, or of a Refused
    // one for an ended set-up; else empty.
    Q_PROPERTY(QString alertCommand READ alertCommand NOTIFY alertChanged)
    // Of a Refused alert: the user whose tunnel holds the computer (-1: not
    // named), whether it is this user's own started elsewhere, and whether it
    // runs (false: it ended and its set-up stays).
    Q_PROPERTY(qint64 alertUserId READ alertUserId NOTIFY alertChanged)
    Q_PROPERTY(bool alertSameUser READ alertSameUser NOTIFY alertChanged)
    Q_PROPERTY(bool alertLive READ alertLive NOTIFY alertChanged)
    // The tunnel is down and "Always on" keeps the traffic blocked: nothing is exposed.
    Q_PROPERTY(bool killSwitchHolds READ killSwitchHolds NOTIFY killSwitchHoldsChanged)
    Q_PROPERTY(bool showDevices READ showDevices WRITE setShowDevices NOTIFY showDevicesChanged)
    Q_PROPERTY(int windowRequest READ windowRequest NOTIFY windowRequestChanged)
    Q_PROPERTY(bool needsApproval READ needsApproval NOTIFY needsApprovalChanged)
    // Whether openApprovalSettings() has a settings page to open here.
    Q_PROPERTY(bool approvalSettingsAvailable READ approvalSettingsAvailable CONSTANT)
    // Why the tunnel provider could not be activated, naming what to install; else empty.
    Q_PROPERTY(QString approvalProblem READ approvalProblem NOTIFY approvalProblemChanged)
    Q_PROPERTY(tovani::app_core::AppSettings* settings READ settingsObject CONSTANT)

public:
    enum Phase { Disconnected, Connecting, Connected, Disconnecting };
    Q_ENUM(Phase)
    enum AlertKind {
        NoAlert,
        DeviceLimit,
        ConnectFailed,
        Message,
        SessionExpired,
        VpnPermission,
        LeftBehind,
        LeftBehindAdministrator,
        Refused,
        KillSwitchHolds,
    };
    Q_ENUM(AlertKind)

    // The model every QML engine made afterwards sees as `Core`; it must
    // outlive those engines.
    static void setInstance(CoreModel* model);
    static CoreModel* create(QQmlEngine* engine, QJSEngine* scriptEngine);

    explicit CoreModel(QObject* parent = nullptr);

    bool ready() const { return ready_; }
    const std::optional<kit::Session>& session() const { return session_; }
    bool isSignedIn() const { return session_.has_value(); }
    QString sessionEmail() const;
    QString accountId() const;
    QString signInMethod() const;
    Phase phase() const { return phase_; }
    // The Connection command (menu item, Ctrl+K) is enabled.
    bool connectionCommandEnabled() const;
    bool usingSavedRoute() const { return usingSavedRoute_; }
    const std::optional<kit::GeoInfo>& exitGeoInfo() const { return exitGeo_; }
    const std::optional<kit::GeoInfo>& homeGeoInfo() const { return homeGeo_; }
    QVariant exitGeo() const;
    QVariant homeGeo() const;
    double downBps() const { return downBps_; }
    double upBps() const { return upBps_; }
    const std::optional<QDateTime>& connectedAtDate() const { return connectedAt_; }
    QVariant connectedAt() const;
    const std::optional<app_core::AppAlert>& alert() const { return alert_; }
    AlertKind alertKind() const;
    QString alertId() const;
    qint64 alertLimit() const;
    bool alertNetwork() const;
    QString alertText() const;
    QString alertCommand() const;
    qint64 alertUserId() const;
    bool alertSameUser() const;
    bool alertLive() const;
    bool killSwitchHolds() const { return killSwitchHolds_; }
    bool showDevices() const { return showDevices_; }
    int windowRequest() const { return windowRequest_; }
    bool needsApproval() const { return needsApproval_; }
    QString approvalProblem() const { return approvalProblem_; }
    virtual bool approvalSettingsAvailable() const = 0;
    // This machine's name when already known, else empty.
    QString deviceName() const;
    app_core::AppSettings* settingsObject() const { return &settings(); }

    // Writes of the views. A present alert and a true `show` raise
    // windowRequest, also when the value is unchanged.
    virtual void setAlert(const std::optional<app_core::AppAlert>& alert) = 0;
    virtual void setShowDevices(bool show) = 0;

    // The engine's services and operations, for the views' C++ helpers.
    virtual app_core::AppSettings& settings() const = 0;
    virtual kit::APIClient& api() const = 0;
    // This machine's identity towards the backend, once read.
    virtual QCoro::Task<kit::DeviceIdentity> device() = 0;
    virtual std::optional<kit::DeviceIdentity> knownDevice() const = 0;
    virtual QCoro::Task<void> connect() = 0;
    virtual QCoro::Task<void> disconnect() = 0;
    virtual QCoro::Task<void> completeSignIn(kit::AuthResult result, QString method) = 0;
    virtual QCoro::Task<std::optional<kit::AuthResult>>
    pollProvisioning(kit::ProvisioningCapability capability) = 0;
    virtual QCoro::Task<void> signOut() = 0;
    virtual QCoro::Task<bool> deleteAccount() = 0;
    virtual QCoro::Task<void> sync(bool force) = 0;
    virtual QCoro::Task<void> setAlwaysOn(bool enabled) = 0;
    virtual QCoro::Task<void> reloadTunnelConfig() = 0;
    // A deep link as the text it arrived as; nothing may change its case.
    virtual void handleURL(const QString& text) = 0;
    // Opens a web page or mail link with the desktop's handler; false when
    // the desktop has no program for it (the views use LinkOpener).
    virtual QCoro::Task<bool> openURL(QUrl url) = 0;
    // Opens where the user approves the tunnel provider.
    Q_INVOKABLE virtual void openApprovalSettings() = 0;

    // The views' actions. Each starts its operation on the next turn of the
    // event loop and drops it; the outcome shows only in the observed values.
    // Connect or disconnect by the phase when it runs (the connect button,
    // Space, the tray's power button and the Connection command).
    Q_INVOKABLE void togglePhase();
    Q_INVOKABLE void startConnect();
    Q_INVOKABLE void startDisconnect();
    Q_INVOKABLE void startSignOut();
    // Ends with deleteAccountFinished.
    Q_INVOKABLE void startDeleteAccount();
    Q_INVOKABLE void startSync(bool force);
    Q_INVOKABLE void startSetAlwaysOn(bool enabled);
    Q_INVOKABLE void startReloadTunnelConfig();
    Q_INVOKABLE void dismissAlert() { setAlert(std::nullopt); }

    // Window actions; the application's shell carries them out.
    Q_INVOKABLE void openMainWindow() { emit mainWindowRequested(); }
    Q_INVOKABLE void openSettings() { emit settingsRequested(); }
    Q_INVOKABLE void quit() { emit quitRequested(); }

signals:
    void readyChanged();
    void sessionChanged();
    void phaseChanged();
    void connectionCommandEnabledChanged();
    void usingSavedRouteChanged();
    void exitGeoChanged();
    void homeGeoChanged();
    void downBpsChanged();
    void upBpsChanged();
    void connectedAtChanged();
    void alertChanged();
    void killSwitchHoldsChanged();
    void showDevicesChanged();
    void windowRequestChanged();
    void needsApprovalChanged();
    void approvalProblemChanged();
    void deleteAccountFinished(bool deleted);
    void mainWindowRequested();
    void settingsRequested();
    void quitRequested();

protected:
    // What a subclass reports; each notifies only on a real change.
    void updateReady(bool ready);
    void updateSession(const std::optional<kit::Session>& session);
    void updatePhase(app_core::Phase phase);
    void updateUsingSavedRoute(bool value);
    void updateExitGeo(const std::optional<kit::GeoInfo>& geo);
    void updateHomeGeo(const std::optional<kit::GeoInfo>& geo);
    void updateDownBps(double value);
    void updateUpBps(double value);
    void updateConnectedAt(const std::optional<QDateTime>& date);
    void updateAlert(const std::optional<app_core::AppAlert>& alert);
    void updateKillSwitchHolds(bool holds);
    void updateShowDevices(bool show);
    void updateWindowRequest(int value);
    void updateNeedsApproval(bool value);
    void updateApprovalProblem(const QString& value);

private:
    using Operation = std::function<QCoro::Task<void>(CoreModel&)>;
    void post(Operation operation);
    QCoro::Task<void> toggleNow();
    QCoro::Task<void> deleteAccountNow();
    // The alert when it is a Refused one; else null.
    const app_core::AppAlert::Refused* alertRefused() const;

    bool ready_ = false;
    std::optional<kit::Session> session_;
    Phase phase_ = Disconnected;
    bool usingSavedRoute_ = false;
    std::optional<kit::GeoInfo> exitGeo_;
    std::optional<kit::GeoInfo> homeGeo_;
    double downBps_ = 0;
    double upBps_ = 0;
    std::optional<QDateTime> connectedAt_;
    std::optional<app_core::AppAlert> alert_;
    bool killSwitchHolds_ = false;
    bool showDevices_ = false;
    int windowRequest_ = 0;
    bool needsApproval_ = false;
    QString approvalProblem_;
};

// Makes AppSettings a known type of the module, so views read its properties typed.
struct AppSettingsForeign {
    Q_GADGET
    QML_FOREIGN(tovani::app_core::AppSettings)
    QML_NAMED_ELEMENT(AppSettings)
    QML_UNCREATABLE("The core model owns the settings.")
};

} // namespace tovani::ui
