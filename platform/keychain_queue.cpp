#include "platform/keychain_queue.h"

namespace tovani::platform {

KeychainQueue::KeychainQueue() : receiver_(std::make_unique<QObject>()) {
    // One worker keeps the calls in order; it stays, so the secret service's
    // connection is not set up again after a quiet spell.
    pool_.setMaxThreadCount(1);
    pool_.setExpiryTimeout(-1);
}

KeychainQueue::~KeychainQueue() {
    pool_.waitForDone();
}

KeychainQueue& KeychainQueue::shared() {
    static auto* queue = new KeychainQueue();
    return *queue;
}

} // namespace tovani::platform
