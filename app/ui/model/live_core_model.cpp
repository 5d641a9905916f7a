/*
 * Mirrors the application's core model and the activator into the state that CoreModel holds for
 * QML. Values flow one way: a change signal arrives, the current value is read from its source and
 * an update function stores it and notifies. Writes and operations go the other way, straight to
 * the core model, or to the workspace for links, and are not stored here on the way.
 */
#include "app/ui/model/live_core_model.h"

#include "app-core/app_core_model.h"
#include "app/shell/system_extension_activator.h"
#include "platform/desktop/workspace.h"
#include "platform/runtime/async.h"

namespace tovani::ui {

namespace {

// The banner stays until the provider is approved, so a refusal needs no answer.
QCoro::Task<> openIgnoringAnswer(platform::Workspace& workspace, QUrl url) {
    // The coroutine holds the workspace by reference, so the workspace must live until the desktop
    // has answered; the URL is its own copy.
    co_await workspace.openURL(std::move(url));
}

} // namespace

// A phase may pass between the two enums by its number, so both must count alike: connecting is 1
// in each. Reordering one of them alone stops the build here.
static_assert(int(app_core::Phase::disconnected) == CoreModel::Disconnected &&
              int(app_core::Phase::connecting) == CoreModel::Connecting &&
              int(app_core::Phase::connected) == CoreModel::Connected &&
              int(app_core::Phase::disconnecting) == CoreModel::Disconnecting);

LiveCoreModel::LiveCoreModel(app_core::AppCoreModel& core, app::SystemExtensionActivator& activator,
                             platform::Workspace& workspace, QObject* parent)
    : CoreModel(parent), core_(core), activator_(activator), workspace_(workspace) {
    using Core = app_core::AppCoreModel;
    // Connects first, then runs the update once by hand. The signal reports later changes alone,
    // so without that first call a core that is already connected would show as Disconnected until
    // its next change. With `this` as the context, the connection ends when this object goes.
    const auto follow = [this](auto signal, auto update) {
        // The class name is needed: this class's own connect(), which starts the tunnel, hides
        // QObject::connect.
        QObject::connect(&core_, signal, this, update);
        update();
    };
    follow(&Core::readyChanged, [this] { updateReady(core_.ready()); });
    follow(&Core::sessionChanged, [this] { updateSession(core_.session()); });
    follow(&Core::phaseChanged, [this] { updatePhase(core_.phase()); });
    follow(&Core::usingSavedRouteChanged,
           [this] { updateUsingSavedRoute(core_.usingSavedRoute()); });
    follow(&Core::exitGeoChanged, [this] { updateExitGeo(core_.exitGeo()); });
    follow(&Core::homeGeoChanged, [this] { updateHomeGeo(core_.homeGeo()); });
    follow(&Core::downBpsChanged, [this] { updateDownBps(core_.downBps()); });
    follow(&Core::upBpsChanged, [this] { updateUpBps(core_.upBps()); });
    follow(&Core::connectedAtChanged, [this] { updateConnectedAt(core_.connectedAt()); });
    follow(&Core::alertChanged, [this] { updateAlert(core_.alert()); });
    follow(&Core::killSwitchHoldsChanged,
           [this] { updateKillSwitchHolds(core_.killSwitchHolds()); });
    follow(&Core::showDevicesChanged, [this] { updateShowDevices(core_.showDevices()); });
    follow(&Core::windowRequestChanged, [this] { updateWindowRequest(core_.windowRequest()); });
    // The same two steps written out, since the helper above is tied to core_ as the sender.
    QObject::connect(&activator_, &app::SystemExtensionActivator::needsApprovalChanged, this,
                     [this] { updateNeedsApproval(activator_.needsApproval()); });
    updateNeedsApproval(activator_.needsApproval());
    QObject::connect(&activator_, &app::SystemExtensionActivator::failureReasonChanged, this,
                     [this] { updateApprovalProblem(activator_.failureReason()); });
    updateApprovalProblem(activator_.failureReason());
}

// The alert held here does not change in this call itself but through updateAlert(), when the core
// reports alertChanged. Storing it here as well would give the value two writers.
void LiveCoreModel::setAlert(const std::optional<app_core::AppAlert>& alert) {
    core_.setAlert(alert);
}
void LiveCoreModel::setShowDevices(bool show) {
    core_.setShowDevices(show);
}

app_core::AppSettings& LiveCoreModel::settings() const {
    return core_.settings();
}
kit::APIClient& LiveCoreModel::api() const {
    return core_.api();
}
QCoro::Task<kit::DeviceIdentity> LiveCoreModel::device() {
    co_return co_await core_.awaitDevice();
}
std::optional<kit::DeviceIdentity> LiveCoreModel::knownDevice() const {
    auto device = core_.device();
    // An empty id means the identity has not been read yet; callers get nullopt then, not a
    // half-filled identity.
    return device.id.isEmpty() ? std::nullopt : std::optional(std::move(device));
}
QCoro::Task<void> LiveCoreModel::connect() {
    // Hands on the core's own task without a coroutine around it. A QCoro task starts when it is
    // called, so the work is already under way when the caller receives it.
    return core_.connect();
}
QCoro::Task<void> LiveCoreModel::disconnect() {
    return core_.disconnect();
}
QCoro::Task<void> LiveCoreModel::completeSignIn(kit::AuthResult result, QString method) {
    return core_.completeSignIn(std::move(result), std::move(method));
}
QCoro::Task<std::optional<kit::AuthResult>>
LiveCoreModel::pollProvisioning(kit::ProvisioningCapability capability) {
    return core_.pollProvisioning(std::move(capability));
}
QCoro::Task<void> LiveCoreModel::signOut() {
    return core_.signOut();
}
QCoro::Task<bool> LiveCoreModel::deleteAccount() {
    return core_.deleteAccount();
}
QCoro::Task<void> LiveCoreModel::sync(bool force) {
    return core_.sync(force);
}
QCoro::Task<void> LiveCoreModel::setAlwaysOn(bool enabled) {
    return core_.setAlwaysOn(enabled);
}
QCoro::Task<void> LiveCoreModel::reloadTunnelConfig() {
    return core_.reloadTunnelConfig();
}

void LiveCoreModel::handleURL(const QString& text) {
    // Stays plain text all the way: a QUrl in between would turn the scheme and host to lower
    // case.
    core_.handleURL(text);
}

QCoro::Task<bool> LiveCoreModel::openURL(QUrl url) {
    return workspace_.openURL(std::move(url));
}
bool LiveCoreModel::approvalSettingsAvailable() const {
    // QML reads this as a CONSTANT property, so the answer must stay the same for the whole run.
    return app::SystemExtensionActivator::approvalSettingsURL().isValid();
}
void LiveCoreModel::openApprovalSettings() {
    if (approvalSettingsAvailable()) {
        platform::spawn(
            openIgnoringAnswer(workspace_, app::SystemExtensionActivator::approvalSettingsURL()));
    }
}

} // namespace tovani::ui
