#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QtGlobal>

namespace tovani::platform {

// A shared cancellation flag. Copies share the flag; callbacks registered with
// onCancel run once, on the thread that calls cancel().
class CancellationToken {
public:
    CancellationToken();

    void cancel();
    bool isCancelled() const;

    using CallbackId = quint64;
    // Runs `callback` on cancellation (at once when already cancelled, then returns 0).
    CallbackId onCancel(std::function<void()> callback);
    void removeCallback(CallbackId id);

private:
    struct State {
        bool cancelled = false;
        CallbackId nextId = 1;
        std::map<CallbackId, std::function<void()>> callbacks;
    };
    std::shared_ptr<State> state_;
};

} // namespace tovani::platform
