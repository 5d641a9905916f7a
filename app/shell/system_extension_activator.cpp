/*
 * Turns a callback-driven activation request into an awaitable answer shared by its callers.
 * activate() queues a waiter, and the first one in the queue submits a request and starts a timer.
 * The manager's callbacks or the timer then end in finish(), which clears the request state and
 * answers the whole queue. A request that timed out is not withdrawn, so its late answer may still
 * arrive and is handled too.
 */
#include "app/shell/system_extension_activator.h"

#include "app/shell/sysext_log.h"
#include "platform/sysext/linux_system_extension_manager.h"
#include "platform/runtime/real_clock.h"

namespace tovani::app {

using platform::SystemExtensionRequest;

SystemExtensionActivator& SystemExtensionActivator::shared() {
    // Both live until the process ends.
    static auto* manager =
        new platform::LinuxSystemExtensionManager(platform::LinuxSystemExtensionManager::Options{});
    static auto* activator = new SystemExtensionActivator(*manager, platform::RealClock::shared());
    return *activator;
}

QUrl SystemExtensionActivator::approvalSettingsURL() {
    return {};
}

QString SystemExtensionActivator::extensionIdentifier() {
    return QStringLiteral(TOVANI_APP_IDENTIFIER ".SystemTunnel");
}

SystemExtensionActivator::SystemExtensionActivator(platform::SystemExtensionManager& manager,
                                                   platform::Clock& clock, QObject* parent)
    : QObject(parent), manager_(manager), clock_(clock) {}

SystemExtensionActivator::~SystemExtensionActivator() {
    // Requests can outlive this object, so the living ones must forget their delegate before it
    // goes.
    for (const auto& submitted : submitted_) {
        if (const auto request = submitted.lock()) {
            request->setDelegate(nullptr);
        }
    }
    timeout_.reset();
    // No answer can come any more; the callers still get theirs.
    for (auto& waiter : std::exchange(waiters_, {})) {
        waiter.complete(false);
    }
}

QCoro::Task<bool> SystemExtensionActivator::activate() {
    if (activated_) {
        co_return true;
    }
    platform::Completion<bool> waiter;
    enqueueActivation(waiter);
    co_return co_await waiter;
}

void SystemExtensionActivator::enqueueActivation(platform::Completion<bool> waiter) {
    waiters_.append(waiter);
    // The waiter is already in the list: size 1 means a new request is needed, while a second
    // caller makes it 2 and shares the running one.
    if (waiters_.size() > 1) {
        return;
    }
    auto request = SystemExtensionRequest::activationRequest(extensionIdentifier());
    request->setDelegate(this);
    pending_ = request;
    // Drops dead entries so that repeated tries do not make the list grow without end.
    std::erase_if(submitted_, [](const auto& submitted) { return submitted.expired(); });
    submitted_.push_back(request);
    // The time-out belongs to this request: finishing it cancels the timer.
    timeout_ = clock_.schedule(timeout, [this] { finish(false); });
    // Submitted last: an answer given from within this call already finds pending_, the delegate
    // and the timer set.
    manager_.submitRequest(request);
}

void SystemExtensionActivator::finish(bool success) {
    pending_.reset();
    timeout_.reset();
    setNeedsApproval(false);
    if (success && !activated_) {
        activated_ = true;
        emit activatedChanged();
    }
    if (success) {
        setFailureReason({});
    }
    // The list is emptied before anyone is answered. A caller that resumes and calls activate()
    // again after a failure then starts a fresh request instead of changing the list under this
    // loop.
    for (auto& waiter : std::exchange(waiters_, {})) {
        waiter.complete(success);
    }
}

void SystemExtensionActivator::setFailureReason(const QString& reason) {
    if (failureReason_ != reason) {
        failureReason_ = reason;
        emit failureReasonChanged();
    }
}

void SystemExtensionActivator::setNeedsApproval(bool needsApproval) {
    if (needsApproval_ != needsApproval) {
        needsApproval_ = needsApproval;
        emit needsApprovalChanged();
    }
}

platform::SystemExtensionReplacementAction
SystemExtensionActivator::actionForReplacingExtension(SystemExtensionRequest&,
                                                      const platform::SystemExtensionProperties&,
                                                      const platform::SystemExtensionProperties&) {
    // Replaces whatever is installed, without comparing the two.
    return platform::SystemExtensionReplacementAction::replace;
}

void SystemExtensionActivator::requestNeedsUserApproval(SystemExtensionRequest&) {
    qCInfo(lcSysext) << "system extension needs user approval";
    // Only a notice: the request stays pending and its time-out keeps running.
    setNeedsApproval(true);
}

void SystemExtensionActivator::requestDidFinishWithResult(
    SystemExtensionRequest&, platform::SystemExtensionRequestResult result) {
    qCInfo(lcSysext, "system extension activated: %d", int(result));
    // Completion after a reboot counts too; a late success of an older request also counts.
    finish(true);
}

void SystemExtensionActivator::requestDidFailWithError(
    SystemExtensionRequest& request, const platform::SystemExtensionError& error) {
    qCCritical(lcSysext).noquote() << "system extension failed:" << error.localizedDescription;
    // A late failure of an older request leaves the waiters of a newer one waiting.
    if (!pending_ || &request == pending_.get()) {
        // Set before finish(), so a resumed caller can already read it. With nothing pending, as
        // after a time-out, only the reason changes, since no waiter is left.
        setFailureReason(error.localizedDescription);
        finish(false);
    }
}

} // namespace tovani::app
