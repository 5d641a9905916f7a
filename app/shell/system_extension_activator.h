#pragma once

#include <QList>
#include <QObject>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/completion.h"
#include "platform/sysext/system_extension_manager.h"
#include "platform/sysext/system_extension_request.h"
#include "platform/sysext/system_extension_request_delegate.h"

namespace tovani::app {

// Activates the packet-tunnel provider and turns the request's callbacks into
// one yes-or-no answer for any number of callers: one request at a time, each
// answered within `timeout`; a success is remembered for the rest of the
// process, a failure or time-out is retried by the next caller.
// Main thread only.
class SystemExtensionActivator final : public QObject,
                                       private platform::SystemExtensionRequestDelegate {
    Q_OBJECT
    Q_PROPERTY(bool needsApproval READ needsApproval NOTIFY needsApprovalChanged)
    Q_PROPERTY(bool activated READ activated NOTIFY activatedChanged)
    Q_PROPERTY(QString failureReason READ failureReason NOTIFY failureReasonChanged)
public:
    // How long a request may stay unanswered.
    static constexpr platform::Millis timeout{600'000};

    // The process's activator, over the desktop's extension manager and the real clock.
    static SystemExtensionActivator& shared();
    // The settings page where the user approves the extension: none on Linux,
    // where a root install step, not a settings page, gives the approval.
    static QUrl approvalSettingsURL();
    // The app's identifier followed by ".SystemTunnel"; also the tunnel's provider identifier.
    static QString extensionIdentifier();

    // `manager` and `clock` must outlive the activator.
    SystemExtensionActivator(platform::SystemExtensionManager& manager, platform::Clock& clock,
                             QObject* parent = nullptr);
    ~SystemExtensionActivator() override;

    // True when the extension is active; false when its activation failed or timed out.
    QCoro::Task<bool> activate();

    // The pending request waits for the user's approval.
    bool needsApproval() const { return needsApproval_; }
    // A request succeeded during this run of the process.
    bool activated() const { return activated_; }
    // Why the last request failed (it names what to install); empty after a success.
    QString failureReason() const { return failureReason_; }

signals:
    void needsApprovalChanged();
    void activatedChanged();
    void failureReasonChanged();

private:
    void enqueueActivation(platform::Completion<bool> waiter);
    // Ends the pending request with `success` for every waiter.
    void finish(bool success);
    void setNeedsApproval(bool needsApproval);
    void setFailureReason(const QString& reason);

    platform::SystemExtensionReplacementAction
    actionForReplacingExtension(platform::SystemExtensionRequest& request,
                                const platform::SystemExtensionProperties& existing,
                                const platform::SystemExtensionProperties& extension) override;
    void requestNeedsUserApproval(platform::SystemExtensionRequest& request) override;
    void requestDidFinishWithResult(platform::SystemExtensionRequest& request,
                                    platform::SystemExtensionRequestResult result) override;
    void requestDidFailWithError(platform::SystemExtensionRequest& request,
                                 const platform::SystemExtensionError& error) override;

    platform::SystemExtensionManager& manager_;
    platform::Clock& clock_;
    bool needsApproval_ = false;
    QList<platform::Completion<bool>> waiters_;
    bool activated_ = false;
    QString failureReason_;
    // The request the waiters wait for, and its time-out.
    std::shared_ptr<platform::SystemExtensionRequest> pending_;
    std::unique_ptr<platform::TimerHandle> timeout_;
    // Every submitted request still alive, so none calls back into a destroyed activator.
    std::vector<std::weak_ptr<platform::SystemExtensionRequest>> submitted_;
};

} // namespace tovani::app
