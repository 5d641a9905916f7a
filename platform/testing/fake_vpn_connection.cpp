/*
 * Imitates a tunnel session whose status, errors and replies a test decides. Starts, stops and
 * failovers feed runScript(), which reaches apply() at once or through clock timers. Messages take
 * another path: replyFor() picks a reply and sendProviderMessage() delivers it later. The two
 * paths meet in the status, which decides whether messages are accepted, and in activeConfig_ and
 * failoverEvents_, which feed the default replies.
 */
#include "platform/testing/fake_vpn_connection.h"

#include <QJsonDocument>
#include <QPointer>

#include "platform/testing/fake_vpn_system.h"

namespace tovani::platform {

using namespace std::chrono_literals;

namespace {

const QString kAction = QStringLiteral("action");

// Bytes that are not a JSON object give an empty object, whose action then reads as an empty
// string.
QJsonObject parseMessage(const QByteArray& message) {
    return QJsonDocument::fromJson(message).object();
}

} // namespace

FakeVpnConnection::Reply FakeVpnConnection::Reply::json(const QJsonObject& object, Millis delay) {
    return {Kind::answer, QJsonDocument(object).toJson(QJsonDocument::Compact), delay};
}

FakeVpnConnection::Reply FakeVpnConnection::Reply::bytes(std::optional<QByteArray> data,
                                                         Millis delay) {
    return {Kind::answer, std::move(data), delay};
}

FakeVpnConnection::Reply FakeVpnConnection::Reply::silence() {
    return {Kind::silence, std::nullopt, Millis(0)};
}

FakeVpnConnection::Reply FakeVpnConnection::Reply::refusal() {
    return {Kind::refusal, std::nullopt, Millis(0)};
}

FakeVpnConnection::FakeVpnConnection(FakeVpnSystem& system, Clock& clock)
    : VpnConnection(system),
      clock_(clock), startScript_{{0ms, VpnStatus::connecting}, {1s, VpnStatus::connected}},
      stopScript_{{1s, VpnStatus::disconnected}} {}

// Removing the configuration cancels the script first, or a pending step could move the status
// away from invalid. Storing one changes only an invalid status, so a running tunnel keeps its
// state.
void FakeVpnConnection::setStored(std::optional<VpnConfiguration> configuration, bool notify) {
    stored_ = std::move(configuration);
    if (!stored_) {
        scriptTimers_.clear();
        setStatus(VpnStatus::invalid, std::nullopt, notify);
    } else if (status() == VpnStatus::invalid) {
        setStatus(VpnStatus::disconnected, std::nullopt, notify);
    }
}

std::optional<NetextError> FakeVpnConnection::startVPNTunnel(const QVariantMap& options) {
    // The scripted error wins over the configuration check, and neither kind of failed start is
    // recorded in startOptions_.
    if (startError_) {
        return startError_;
    }
    if (auto refusal = startRefusal(stored_)) {
        return refusal;
    }
    startOptions_.append(options);
    // A start while the tunnel is already up or changing is recorded and reports success, but
    // changes nothing.
    if (status() != VpnStatus::disconnected) {
        return std::nullopt;
    }
    activeConfig_ = options.value(QStringLiteral("config")).toString();
    setLeftover(std::nullopt);
    setRefusal(std::nullopt);
    runScript(startScript_);
    return std::nullopt;
}

void FakeVpnConnection::stopVPNTunnel() {
    // Counts every call, including those that find nothing to stop.
    ++stopCount_;
    if (status() == VpnStatus::invalid || status() == VpnStatus::disconnected) {
        return;
    }
    // A stop that was asked for shows at once, however long the provider takes.
    scriptTimers_.clear();
    apply(VpnStatus::disconnecting);
    // A second stop while disconnecting gets here too and restarts the script, so the default one
    // second counts afresh.
    runScript(stopScript_);
}

void FakeVpnConnection::runScript(const QList<Step>& steps) {
    scriptTimers_.clear();
    Millis at{0};
    for (const auto& step : steps) {
        // Delays add up: 0 s, 1 s and 2 s come due at 0 s, 1 s and 3 s. Steps at zero are applied
        // before this call returns.
        at += step.delay;
        if (at == Millis(0)) {
            apply(step.status);
        } else {
            scriptTimers_.push_back(
                clock_.schedule(at, [this, status = step.status] { apply(status); }));
        }
    }
}

void FakeVpnConnection::simulateStatus(VpnStatus status) {
    scriptTimers_.clear();
    apply(status);
}

void FakeVpnConnection::apply(VpnStatus status) {
    // The first connected step stamps the clock's date. While a date is held it is passed on, so
    // reasserting and then connected keeps the original one.
    auto date = connectedDate();
    if (!date && status == VpnStatus::connected) {
        date = clock_.date();
    }
    setStatus(status, date);
}

void FakeVpnConnection::injectFailover(const QJsonObject& event, const QString& activeConfig,
                                       const QList<Step>& steps) {
    // The event and the configuration are stored before the steps run, so whoever reacts to the
    // status change can already query them.
    failoverEvents_.append(event);
    activeConfig_ = activeConfig;
    if (!steps.isEmpty()) {
        runScript(steps);
    }
}

std::optional<NetextError> FakeVpnConnection::sendProviderMessage(const QByteArray& message,
                                                                  ResponseHandler handler) {
    // Recorded before the status check, so refused messages are listed too.
    messages_.append(message);
    const auto refused = [] {
        return NetextError{NetextError::Code::messageRefused,
                           QStringLiteral("The tunnel provider is not running.")};
    };
    if (status() == VpnStatus::invalid || status() == VpnStatus::disconnected) {
        return refused();
    }
    const auto reply = replyFor(parseMessage(message));
    switch (reply.kind) {
    case Reply::Kind::refusal:
        return refused();
    case Reply::Kind::silence:
        // Reports success, yet the handler is never called.
        return std::nullopt;
    case Reply::Kind::answer:
        break;
    }
    auto deliver = [handler = std::move(handler), data = reply.data] {
        if (handler) {
            handler(data);
        }
    };
    if (reply.delay == Millis(0)) {
        // Queued, so the handler cannot run before this method returns.
        QMetaObject::invokeMethod(this, std::move(deliver), Qt::QueuedConnection);
    } else {
        // Kept apart from scriptTimers_, so a stop or a new script does not cancel a pending
        // reply.
        replyTimers_.push_back(clock_.schedule(reply.delay, std::move(deliver)));
    }
    return std::nullopt;
}

FakeVpnConnection::Reply FakeVpnConnection::replyFor(const QJsonObject& message) {
    const auto action = message.value(kAction).toString();
    auto queued = queued_.find(action);
    // A used-up queue stays in the map, so finding the action is not enough; an empty list falls
    // through to the reply from setReply().
    if (queued != queued_.end() && !queued->isEmpty()) {
        return queued->takeFirst();
    }
    if (auto set = replies_.find(action); set != replies_.end()) {
        return *set;
    }
    return defaultReply(message);
}

FakeVpnConnection::Reply FakeVpnConnection::defaultReply(const QJsonObject& message) const {
    const auto action = message.value(kAction).toString();
    if (action == QStringLiteral("activeConfig")) {
        return Reply::json({{QStringLiteral("config"), activeConfig_}});
    }
    if (action == QStringLiteral("isRunning")) {
        return Reply::json({{QStringLiteral("running"), status() == VpnStatus::connected}});
    }
    if (action == QStringLiteral("failoverEvents")) {
        // A missing "after" reads as 0. With events 1, 2 and 3 stored, an "after" of 2 returns
        // only event 3.
        const auto after = message.value(QStringLiteral("after")).toInteger();
        QJsonArray events;
        for (const auto& event : failoverEvents_) {
            if (event.toObject().value(QStringLiteral("sequence")).toInteger() > after) {
                events.append(event);
            }
        }
        return Reply::json({{QStringLiteral("events"), events}});
    }
    return Reply::json({});
}

QStringList FakeVpnConnection::messageActions() const {
    QStringList actions;
    for (const auto& message : messages_) {
        // A message without an action adds an empty string, so positions still match messages_.
        actions.append(parseMessage(message).value(kAction).toString());
    }
    return actions;
}

} // namespace tovani::platform
