#include "platform/runtime/worker_queue.h"

namespace tovani::platform {

WorkerQueue::WorkerQueue() : receiver_(std::make_unique<QObject>()) {
    // One worker keeps the calls in order; it stays, so a store's connection
    // is not set up again after a quiet spell.
    pool_.setMaxThreadCount(1);
    pool_.setExpiryTimeout(-1);
}

WorkerQueue::~WorkerQueue() {
    pool_.waitForDone();
}

WorkerQueue& WorkerQueue::keychain() {
    static auto* queue = new WorkerQueue();
    return *queue;
}

WorkerQueue& WorkerQueue::files() {
    static auto* queue = new WorkerQueue();
    return *queue;
}

} // namespace tovani::platform
