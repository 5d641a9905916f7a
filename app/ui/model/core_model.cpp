/*
 * Holds the state that QML views read and passes their commands on. State comes in through the
 * update methods, which store a value and emit its signal only when it differs; the getters turn
 * missing values into null, an empty string, 0, false or -1. Commands go the other way: a start
 * method or togglePhase posts an operation to the event loop and returns at once, and runDropped
 * sees it through and logs its failure. setInstance has to name the model before the QML engine
 * calls create.
 */
#include "app/ui/model/core_model.h"

#include <QJSEngine>
#include <QLoggingCategory>
#include <QPointer>
#include <QVariantMap>

#include <exception>

namespace tovani::ui {

namespace {

Q_LOGGING_CATEGORY(lcUi, "ui")

CoreModel*& instance() {
    static CoreModel* model = nullptr;
    return model;
}

QVariant geoValue(const std::optional<kit::GeoInfo>& geo) {
    if (!geo) {
        // A QVariant holding nullptr reaches QML as null, while a default QVariant would arrive as
        // undefined.
        return QVariant::fromValue(nullptr);
    }
    return QVariantMap{{QStringLiteral("ip"), geo->ip},
                       {QStringLiteral("city"), geo->city},
                       {QStringLiteral("country"), geo->country},
                       {QStringLiteral("countryCode"), geo->countryCode}};
}

// Runs a dropped operation to its end; its model may go away meanwhile.
QCoro::Task<void> runDropped(QPointer<CoreModel> model,
                             std::function<QCoro::Task<void>(CoreModel&)> operation) {
    // The operation is a parameter by value, so the callable lives in this coroutine's frame until
    // the work ends, long after the posted lambda is gone.
    if (!model) {
        co_return;
    }
    // Nobody awaits this task, so an exception that left it would go unnoticed.
    try {
        co_await operation(*model);
    } catch (const std::exception& error) {
        qCWarning(lcUi) << "A view's operation failed:" << error.what();
    }
}

} // namespace

void CoreModel::setInstance(CoreModel* model) {
    instance() = model;
}

CoreModel* CoreModel::create(QQmlEngine*, QJSEngine*) {
    Q_ASSERT(instance());
    // The engine must not delete the model it did not make.
    QJSEngine::setObjectOwnership(instance(), QJSEngine::CppOwnership);
    return instance();
}

CoreModel::CoreModel(QObject* parent) : QObject(parent) {}

QString CoreModel::deviceName() const {
    const auto device = knownDevice();
    return device ? device->name : QString();
}

QString CoreModel::sessionEmail() const {
    return session_ && session_->email ? *session_->email : QString();
}
QString CoreModel::accountId() const {
    return session_ ? session_->accountId : QString();
}
QString CoreModel::signInMethod() const {
    return session_ ? session_->authMethod : QString();
}

bool CoreModel::connectionCommandEnabled() const {
    // False while Disconnecting, when toggleNow would do nothing. The value is derived, not
    // stored, so updateSession and updatePhase compare it before and after their change to know
    // when to emit its signal.
    return isSignedIn() && phase_ != Disconnecting;
}

QVariant CoreModel::exitGeo() const {
    return geoValue(exitGeo_);
}
QVariant CoreModel::homeGeo() const {
    return geoValue(homeGeo_);
}

QVariant CoreModel::connectedAt() const {
    // Null without a connection time, so QML can tell that apart from a real date.
    return connectedAt_ ? QVariant(*connectedAt_) : QVariant::fromValue(nullptr);
}

CoreModel::AlertKind CoreModel::alertKind() const {
    if (!alert_) {
        return NoAlert;
    }
    // Chooses the kind by the type the alert holds. std::visit needs one return type for all
    // alternatives, so every branch returns an enumerator of AlertKind; the unqualified names are
    // those enumerators, the qualified ones the alert types.
    return std::visit(
        [](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, app_core::AppAlert::DeviceLimit>) {
                return DeviceLimit;
            } else if constexpr (std::is_same_v<T, app_core::AppAlert::ConnectFailed>) {
                return ConnectFailed;
            } else if constexpr (std::is_same_v<T, app_core::AppAlert::Message>) {
                return Message;
            } else if constexpr (std::is_same_v<T, app_core::AppAlert::SessionExpired>) {
                return SessionExpired;
            } else if constexpr (std::is_same_v<T, app_core::AppAlert::LeftBehind>) {
                // One alert type gives two kinds, depending on its administrator flag.
                return value.administrator ? LeftBehindAdministrator : LeftBehind;
            } else if constexpr (std::is_same_v<T, app_core::AppAlert::Refused>) {
                return Refused;
            } else if constexpr (std::is_same_v<T, app_core::AppAlert::KillSwitchHolds>) {
                return KillSwitchHolds;
            } else {
                // Takes whatever type has no branch above, so a type added to AppAlert is reported
                // as VpnPermission until it gets a branch of its own.
                return VpnPermission;
            }
        },
        alert_->value);
}

QString CoreModel::alertId() const {
    return alert_ ? alert_->id() : QString();
}
qint64 CoreModel::alertLimit() const {
    // Null both without an alert and with an alert of another type, so the property can be read at
    // any time and is then 0. The getters below follow the same pattern.
    const auto* value =
        alert_ ? std::get_if<app_core::AppAlert::DeviceLimit>(&alert_->value) : nullptr;
    return value ? value->limit : 0;
}
bool CoreModel::alertNetwork() const {
    const auto* value =
        alert_ ? std::get_if<app_core::AppAlert::ConnectFailed>(&alert_->value) : nullptr;
    return value && value->network;
}
QString CoreModel::alertText() const {
    const auto* value = alert_ ? std::get_if<app_core::AppAlert::Message>(&alert_->value) : nullptr;
    return value ? value->text : QString();
}
QString CoreModel::alertCommand() const {
    // Two alert types carry a command. The alert holds one of them at most, so the order of the
    // checks does not matter.
    if (const auto* refused = alertRefused()) {
        return refused->command;
    }
    const auto* value =
        alert_ ? std::get_if<app_core::AppAlert::LeftBehind>(&alert_->value) : nullptr;
    return value ? value->command : QString();
}
const app_core::AppAlert::Refused* CoreModel::alertRefused() const {
    return alert_ ? std::get_if<app_core::AppAlert::Refused>(&alert_->value) : nullptr;
}
qint64 CoreModel::alertUserId() const {
    const auto* value = alertRefused();
    // -1 means that no id is known, which keeps it apart from user id 0.
    return value && value->userId ? qint64(*value->userId) : -1;
}
bool CoreModel::alertSameUser() const {
    const auto* value = alertRefused();
    return value && value->sameUser;
}
bool CoreModel::alertLive() const {
    const auto* value = alertRefused();
    return value && value->live;
}

// Actions. ------------------------------------------------------------------

void CoreModel::post(Operation operation) {
    // Queued even on the model's own thread, so the view's handler returns before the operation
    // starts. With the model as the receiver, Qt discards the call if the model is destroyed
    // first.
    QMetaObject::invokeMethod(
        this,
        [model = QPointer<CoreModel>(this), operation = std::move(operation)] {
            // The returned task is dropped on purpose: a QCoro task keeps running without its
            // handle.
            runDropped(model, operation);
        },
        Qt::QueuedConnection);
}

QCoro::Task<void> CoreModel::toggleNow() {
    // The phase is read when the posted call runs, not when the view asked. If the connection came
    // up in between, Connecting and Connected lead to the same disconnect.
    switch (phase_) {
    case Disconnected:
        co_await connect();
        break;
    case Connecting:
    case Connected:
        co_await disconnect();
        break;
    case Disconnecting:
        break;
    }
}

QCoro::Task<void> CoreModel::deleteAccountNow() {
    const bool deleted = co_await deleteAccount();
    // The task is dropped by post, so its result cannot be returned; this signal takes it to the
    // view.
    emit deleteAccountFinished(deleted);
}

void CoreModel::togglePhase() {
    post([](CoreModel& model) { return model.toggleNow(); });
}
void CoreModel::startConnect() {
    post([](CoreModel& model) { return model.connect(); });
}
void CoreModel::startDisconnect() {
    post([](CoreModel& model) { return model.disconnect(); });
}
void CoreModel::startSignOut() {
    post([](CoreModel& model) { return model.signOut(); });
}
void CoreModel::startDeleteAccount() {
    post([](CoreModel& model) { return model.deleteAccountNow(); });
}
void CoreModel::startSync(bool force) {
    // Captured by value, because the caller has already returned when the lambda runs.
    post([force](CoreModel& model) { return model.sync(force); });
}
void CoreModel::startSetAlwaysOn(bool enabled) {
    post([enabled](CoreModel& model) { return model.setAlwaysOn(enabled); });
}
void CoreModel::startReloadTunnelConfig() {
    post([](CoreModel& model) { return model.reloadTunnelConfig(); });
}

// Updates. ------------------------------------------------------------------

namespace {
// Tells whether the field changed. It is written before the caller emits, so a slot that reads the
// property back gets the new value. Doubles are compared exactly, so the smallest change in a rate
// is signalled.
template <typename T> bool assign(T& field, const T& value) {
    if (field == value) {
        return false;
    }
    field = value;
    return true;
}
} // namespace

void CoreModel::updateReady(bool ready) {
    if (assign(ready_, ready)) {
        emit readyChanged();
    }
}

void CoreModel::updateSession(const std::optional<kit::Session>& session) {
    // Taken before the assignment. A new session that leaves the command as available as before
    // emits sessionChanged alone.
    const bool enabled = connectionCommandEnabled();
    if (assign(session_, session)) {
        emit sessionChanged();
    }
    if (enabled != connectionCommandEnabled()) {
        emit connectionCommandEnabledChanged();
    }
}

void CoreModel::updatePhase(app_core::Phase phase) {
    const bool enabled = connectionCommandEnabled();
    // Converted by number, so the enumerators of CoreModel::Phase must keep the same values as
    // those of app_core::Phase.
    if (assign(phase_, Phase(int(phase)))) {
        emit phaseChanged();
    }
    // For a signed-in user, Connected to Disconnecting turns the command from true to false and
    // emits both signals; Disconnected to Connecting leaves it true and emits just phaseChanged.
    if (enabled != connectionCommandEnabled()) {
        emit connectionCommandEnabledChanged();
    }
}

void CoreModel::updateUsingSavedRoute(bool value) {
    if (assign(usingSavedRoute_, value)) {
        emit usingSavedRouteChanged();
    }
}
void CoreModel::updateExitGeo(const std::optional<kit::GeoInfo>& geo) {
    if (assign(exitGeo_, geo)) {
        emit exitGeoChanged();
    }
}
void CoreModel::updateHomeGeo(const std::optional<kit::GeoInfo>& geo) {
    if (assign(homeGeo_, geo)) {
        emit homeGeoChanged();
    }
}
void CoreModel::updateDownBps(double value) {
    if (assign(downBps_, value)) {
        emit downBpsChanged();
    }
}
void CoreModel::updateUpBps(double value) {
    if (assign(upBps_, value)) {
        emit upBpsChanged();
    }
}
void CoreModel::updateConnectedAt(const std::optional<QDateTime>& date) {
    if (assign(connectedAt_, date)) {
        emit connectedAtChanged();
    }
}
void CoreModel::updateAlert(const std::optional<app_core::AppAlert>& alert) {
    // The alert getters all read alert_, so one assignment changes them together. An alert equal
    // to the present one emits nothing.
    if (assign(alert_, alert)) {
        emit alertChanged();
    }
}
void CoreModel::updateKillSwitchHolds(bool holds) {
    if (assign(killSwitchHolds_, holds)) {
        emit killSwitchHoldsChanged();
    }
}
void CoreModel::updateShowDevices(bool show) {
    if (assign(showDevices_, show)) {
        emit showDevicesChanged();
    }
}
void CoreModel::updateWindowRequest(int value) {
    // Works by change: the same number again emits nothing, so another request for the window
    // needs a different value.
    if (assign(windowRequest_, value)) {
        emit windowRequestChanged();
    }
}
void CoreModel::updateNeedsApproval(bool value) {
    if (assign(needsApproval_, value)) {
        emit needsApprovalChanged();
    }
}
void CoreModel::updateApprovalProblem(const QString& value) {
    if (assign(approvalProblem_, value)) {
        emit approvalProblemChanged();
    }
}

} // namespace tovani::ui
