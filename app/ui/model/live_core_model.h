/*
 * The model that the running application puts behind the QML singleton `Core`. It adds no state of
 * its own: the constructor subscribes to the sources and fills the inherited values from them, and
 * the overrides forward to the same sources. Views therefore work with the base class and cannot
 * tell it from the fake used for pictures and tests.
 */
#pragma once

#include "app/ui/model/core_model.h"

namespace tovani::app {
class SystemExtensionActivator;
}
namespace tovani::app_core {
class AppCoreModel;
}
namespace tovani::platform {
class Workspace;
}

namespace tovani::ui {

// The screens' model over the application's core model and the shared
// activator, which must outlive it.
class LiveCoreModel final : public CoreModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    LiveCoreModel(app_core::AppCoreModel& core, app::SystemExtensionActivator& activator,
                  platform::Workspace& workspace, QObject* parent = nullptr);

    void setAlert(const std::optional<app_core::AppAlert>& alert) override;
    void setShowDevices(bool show) override;

    app_core::AppSettings& settings() const override;
    kit::APIClient& api() const override;
    QCoro::Task<kit::DeviceIdentity> device() override;
    // Answers at once and gives nullopt while the id is still empty; device() is the one that
    // waits.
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
    bool approvalSettingsAvailable() const override;

private:
    // Not owned. Being references, they also let the const settings() and api() hand out objects
    // that can be changed.
    app_core::AppCoreModel& core_;
    app::SystemExtensionActivator& activator_;
    platform::Workspace& workspace_;
};

} // namespace tovani::ui
