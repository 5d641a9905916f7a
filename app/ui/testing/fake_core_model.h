#pragma once

#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

#include "app/ui/model/core_model.h"
#include "platform/testing/fake_workspace.h"

namespace tovani::ui::testing {

// The screens' model without an engine: tests set every observed value
// directly and read which operations the views started. Operations record
// their call in `calls` and then run the matching hook, if set.
class FakeCoreModel final : public CoreModel {
    Q_OBJECT
public:
    // `apiBases`: where api() sends its requests (a development backend of the
    // test's own); by default a closed loopback port.
    explicit FakeCoreModel(QList<QUrl> apiBases = {QUrl(QStringLiteral("http://127.0.0.1:9"))},
                           QObject* parent = nullptr);
    ~FakeCoreModel() override;

    using CoreModel::updateApprovalProblem;
    using CoreModel::updateConnectedAt;
    using CoreModel::updateDownBps;
    using CoreModel::updateExitGeo;
    using CoreModel::updateHomeGeo;
    using CoreModel::updateKillSwitchHolds;
    using CoreModel::updateNeedsApproval;
    using CoreModel::updatePhase;
    using CoreModel::updateReady;
    using CoreModel::updateSession;
    using CoreModel::updateUpBps;
    using CoreModel::updateUsingSavedRoute;

    // Sends api()'s requests to `apiBases` from now on (a development backend
    // started after the model).
    void setApiBases(QList<QUrl> apiBases);

    // Ready and signed in as `email` with the e-mail method.
    void signIn(const QString& email = QStringLiteral("ada@example.com"));

    void setAlert(const std::optional<app_core::AppAlert>& alert) override;
    void setShowDevices(bool show) override;

    app_core::AppSettings& settings() const override { return *settings_; }
    kit::APIClient& api() const override { return *api_; }
    QCoro::Task<kit::DeviceIdentity> device() override;
    std::optional<kit::DeviceIdentity> knownDevice() const override;
    QCoro::Task<void> connect() override;
    QCoro::Task<void> disconnect() override;
    QCoro::Task<void> completeSignIn(kit::AuthResult result, QString method) override;
    QCoro::Task<std::optional<kit::AuthResult>>
    pollProvisioning(kit::ProvisioningCapability capability) override;
    QCoro::Task<void> signOut() override;
    QCoro::Task<bool> deleteAccount() override;
    QCoro::Task<void> sync(bool force) override;
    QCoro::Task<void> setAlwaysOn(bool enabled) override;
    QCoro::Task<void> reloadTunnelConfig() override;
    void handleURL(const QString& text) override;
    QCoro::Task<bool> openURL(QUrl url) override;
    void openApprovalSettings() override;
    bool approvalSettingsAvailable() const override { return hasApprovalSettings; }

    // "connect", "disconnect", "completeSignIn(email)", "pollProvisioning",
    // "signOut", "deleteAccount", "sync(true)", "setAlwaysOn(false)",
    // "reloadTunnelConfig", in the order they ran.
    QStringList calls;
    // Each operation's state at the moment it ran, for dispatch tests. A
    // std::vector: g++ 12 takes QList's insert of an optional variant for a
    // read of uninitialized memory (-Wmaybe-uninitialized) in an optimised build.
    std::vector<std::optional<app_core::AppAlert>> alertsAtConnect;
    QStringList handledURLs;
    // Where openURL() goes: it records the URLs and refuses them when told to.
    platform::FakeWorkspace workspace;
    int approvalSettingsOpened = 0;
    // Read once, when a view binds to it.
    bool hasApprovalSettings = true;

    // Optional effects of the operations.
    std::function<void(FakeCoreModel&)> onConnect;
    std::function<void(FakeCoreModel&)> onDisconnect;
    std::function<void(FakeCoreModel&, const kit::AuthResult&, const QString&)> onCompleteSignIn;
    std::optional<kit::AuthResult> provisioningResult;
    bool deleteAccountResult = true;

private:
    QTemporaryDir folder_;
    std::shared_ptr<app_core::AppSettings> settings_;
    std::unique_ptr<kit::APIClient> api_;
};

} // namespace tovani::ui::testing
