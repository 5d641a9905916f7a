/*
 * Answers the model's operations from preset fields and hooks instead of an engine. Most
 * operations append their name to `calls`, then change the session, run a hook or return a
 * prepared result. URLs and approval requests are recorded outside `calls`. The settings object
 * and API client are real ones, the settings being kept in a temporary folder.
 */
#include "app/ui/testing/fake_core_model.h"

#include "kit/api/api_client.h"
#include "platform/desktop/defaults.h"

namespace tovani::ui::testing {

namespace {
// Fixed values, so device() and knownDevice() agree and tests can compare against them.
kit::DeviceIdentity fakeDevice() {
    return {QStringLiteral("0123456789abcdef0123456789abcdef"),
            QStringLiteral("Linux PC \u00b7 0123")};
}
} // namespace

// `folder_` is declared before `settings_`, so the folder exists by the time the path of the
// settings file is made.
FakeCoreModel::FakeCoreModel(QList<QUrl> apiBases, QObject* parent)
    : CoreModel(parent),
      settings_(std::make_shared<app_core::AppSettings>(
          std::make_shared<platform::Defaults>(folder_.filePath(QStringLiteral("defaults.json"))),
          std::nullopt, false)),
      api_(std::make_unique<kit::APIClient>(std::move(apiBases))) {}

FakeCoreModel::~FakeCoreModel() = default;

QCoro::Task<kit::DeviceIdentity> FakeCoreModel::device() {
    co_return fakeDevice();
}
std::optional<kit::DeviceIdentity> FakeCoreModel::knownDevice() const {
    return fakeDevice();
}

// Destroys the old client, so a reference taken from api() earlier must not be used after this.
void FakeCoreModel::setApiBases(QList<QUrl> apiBases) {
    api_ = std::make_unique<kit::APIClient>(std::move(apiBases));
}

void FakeCoreModel::signIn(const QString& email) {
    kit::Session session(QStringLiteral("token-1"), QStringLiteral("acct-1"),
                         QStringLiteral("email"));
    session.email = email;
    // Ready is set before the session, so a view that reacts to the session finds the model ready.
    updateReady(true);
    updateSession(session);
}

void FakeCoreModel::setAlert(const std::optional<app_core::AppAlert>& alert) {
    updateAlert(alert);
    // Only a new alert asks for the window; clearing one leaves the counter alone. The alert is
    // stored first, so it is there when the request goes out.
    if (alert) {
        updateWindowRequest(windowRequest() + 1);
    }
}

void FakeCoreModel::setShowDevices(bool show) {
    updateShowDevices(show);
    if (show) {
        updateWindowRequest(windowRequest() + 1);
    }
}

// QCoro tasks start eagerly and this body awaits nothing, so the record and the hook are done
// before the caller gets the task back.
QCoro::Task<void> FakeCoreModel::connect() {
    calls.append(QStringLiteral("connect"));
    // Copied before the hook runs, since the hook may change the alert.
    alertsAtConnect.push_back(alert());
    if (onConnect) {
        onConnect(*this);
    }
    co_return;
}

QCoro::Task<void> FakeCoreModel::disconnect() {
    calls.append(QStringLiteral("disconnect"));
    if (onDisconnect) {
        onDisconnect(*this);
    }
    co_return;
}

QCoro::Task<void> FakeCoreModel::completeSignIn(kit::AuthResult result, QString method) {
    calls.append(QStringLiteral("completeSignIn(%1)").arg(method));
    if (onCompleteSignIn) {
        onCompleteSignIn(*this, result, method);
    }
    co_return;
}

QCoro::Task<std::optional<kit::AuthResult>>
FakeCoreModel::pollProvisioning(kit::ProvisioningCapability) {
    calls.append(QStringLiteral("pollProvisioning"));
    co_return provisioningResult;
}

QCoro::Task<void> FakeCoreModel::signOut() {
    calls.append(QStringLiteral("signOut"));
    updateSession(std::nullopt);
    co_return;
}

QCoro::Task<bool> FakeCoreModel::deleteAccount() {
    calls.append(QStringLiteral("deleteAccount"));
    // A refusal leaves the session in place, so views still see a signed-in user.
    if (deleteAccountResult) {
        updateSession(std::nullopt);
    }
    co_return deleteAccountResult;
}

QCoro::Task<void> FakeCoreModel::sync(bool force) {
    calls.append(QStringLiteral("sync(%1)").arg(force ? u"true" : u"false"));
    co_return;
}

QCoro::Task<void> FakeCoreModel::setAlwaysOn(bool enabled) {
    calls.append(QStringLiteral("setAlwaysOn(%1)").arg(enabled ? u"true" : u"false"));
    // The value is really stored, so settings() reads it back afterwards.
    settings_->setAlwaysOn(enabled);
    co_return;
}

QCoro::Task<void> FakeCoreModel::reloadTunnelConfig() {
    calls.append(QStringLiteral("reloadTunnelConfig"));
    co_return;
}

void FakeCoreModel::handleURL(const QString& text) {
    handledURLs.append(text);
}

QCoro::Task<bool> FakeCoreModel::openURL(QUrl url) {
    // Hands on the workspace's own task, so a refusal set there reaches the caller.
    return workspace.openURL(std::move(url));
}

void FakeCoreModel::openApprovalSettings() {
    ++approvalSettingsOpened;
}

} // namespace tovani::ui::testing
