/*
 * Builds both coroutine waits on schedule() and a Completion, which the timer or a cancellation
 * fills in, whichever comes first.
 */
#include "platform/runtime/clock.h"
#include "platform/runtime/completion.h"

namespace tovani::platform {

QCoro::Task<void> Clock::sleep(Millis duration) {
    Completion<bool> done;
    // Held in the frame until the wait ends, since destroying the handle cancels the timer.
    auto timer = schedule(duration, [done]() mutable { done.complete(true); });
    co_await done;
}

QCoro::Task<bool> Clock::sleep(Millis duration, CancellationToken token) {
    if (token.isCancelled()) {
        co_return false;
    }
    Completion<bool> done;
    auto timer = schedule(duration, [done]() mutable { done.complete(true); });
    const auto id = token.onCancel([done]() mutable { done.complete(false); });
    const bool elapsed = co_await done;
    token.removeCallback(id);
    co_return elapsed;
}

} // namespace tovani::platform
