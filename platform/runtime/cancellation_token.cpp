/*
 * Keeps the flag and the callbacks in one shared state, so cancelling one copy of a token reaches
 * callbacks registered through another.
 */
#include <QtGlobal>

#include "platform/runtime/cancellation_token.h"

namespace tovani::platform {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() {
    // A callback may destroy this token; the local copy keeps the state alive.
    auto state = state_;
    if (state->cancelled) {
        return;
    }
    state->cancelled = true;
    // Moved out first, so that a callback may call removeCallback() without disturbing the loop.
    auto callbacks = std::move(state->callbacks);
    state->callbacks.clear();
    for (auto& [id, callback] : callbacks) {
        callback();
    }
}

bool CancellationToken::isCancelled() const {
    return state_->cancelled;
}

CancellationToken::CallbackId CancellationToken::onCancel(std::function<void()> callback) {
    if (state_->cancelled) {
        callback();
        return 0;
    }
    const auto id = state_->nextId++;
    state_->callbacks.emplace(id, std::move(callback));
    return id;
}

void CancellationToken::removeCallback(CallbackId id) {
    state_->callbacks.erase(id);
}

} // namespace tovani::platform
