/*
 * Plays scripted delegate calls in place of a real extension system. The Step factories build the
 * scripts, submitRequest() picks one and schedules its steps, and deliver() makes one delegate
 * call for each step. Submitted identifiers and replacement answers are kept for tests to read.
 */
#include "platform/testing/fake_system_extension_manager.h"

namespace tovani::platform {

using Step = FakeSystemExtensionManager::Step;

Step Step::needsApproval(Millis delay) {
    Step step;
    step.kind = Kind::needsApproval;
    step.delay = delay;
    return step;
}

Step Step::finished(SystemExtensionRequestResult result, Millis delay) {
    Step step;
    step.kind = Kind::finished;
    step.result = result;
    step.delay = delay;
    return step;
}

Step Step::failed(SystemExtensionError error, Millis delay) {
    Step step;
    step.kind = Kind::failed;
    step.error = std::move(error);
    step.delay = delay;
    return step;
}

Step Step::replacement(SystemExtensionProperties existing, SystemExtensionProperties extension,
                       Millis delay) {
    Step step;
    step.kind = Kind::replacement;
    step.existing = std::move(existing);
    step.extension = std::move(extension);
    step.delay = delay;
    return step;
}

FakeSystemExtensionManager::FakeSystemExtensionManager(Clock& clock, QObject* parent)
    : SystemExtensionManager(parent), clock_(clock) {}

void FakeSystemExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
    submissions_.append(request->identifier());
    // Pushed scripts are used up oldest first. An empty pushed script still counts, so its
    // submission stays silent even when script_ is set.
    const auto steps = pushed_.isEmpty() ? script_ : pushed_.takeFirst();
    Millis at{0};
    for (const auto& step : steps) {
        // Delays add up: steps with delays 0, 100 and 50 come due at 0, 100 and 150.
        at += step.delay;
        if (at == Millis(0)) {
            // Queued, so the delegate hears nothing before submitRequest() has returned.
            QMetaObject::invokeMethod(
                this, [this, request, step] { deliver(request, step); }, Qt::QueuedConnection);
        } else {
            // The handles are kept for the manager's lifetime, so a later submission leaves
            // earlier scripts running.
            timers_.push_back(
                clock_.schedule(at, [this, request, step] { deliver(request, step); }));
        }
    }
}

void FakeSystemExtensionManager::deliver(const std::shared_ptr<SystemExtensionRequest>& request,
                                         const Step& step) {
    // Read at delivery, so clearing the delegate between steps silences the rest.
    auto* delegate = request->delegate();
    if (!delegate) {
        return;
    }
    switch (step.kind) {
    case Step::Kind::needsApproval:
        delegate->requestNeedsUserApproval(*request);
        break;
    case Step::Kind::finished:
        delegate->requestDidFinishWithResult(*request, step.result);
        break;
    case Step::Kind::failed:
        delegate->requestDidFailWithError(*request, step.error);
        break;
    case Step::Kind::replacement:
        answers_.append(
            delegate->actionForReplacingExtension(*request, step.existing, step.extension));
        break;
    }
}

} // namespace tovani::platform
