#pragma once

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace tovani::platform {

// A one-shot result that callbacks fill in and one coroutine awaits. Only the
// first complete() counts. Copies share the state, so a callback may outlive
// the awaiting frame safely.
template <typename T> class Completion {
    // Declared ahead so that Awaiter can name it (clang requires it).
    struct State;

public:
    Completion() : state_(std::make_shared<State>()) {}

    bool isDone() const { return state_->value.has_value(); }

    void complete(T value) {
        auto state = state_;
        if (state->value) {
            return;
        }
        state->value = std::move(value);
        if (auto waiter = std::exchange(state->waiter, nullptr)) {
            waiter.resume();
        }
    }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<typename Completion::State> state)
            : state_(std::move(state)) {}
        bool await_ready() const noexcept { return state_->value.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state_->waiter = handle; }
        T await_resume() { return std::move(*state_->value); }

    private:
        std::shared_ptr<typename Completion::State> state_;
    };

    Awaiter operator co_await() const { return Awaiter(state_); }

private:
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> state_;
};

} // namespace tovani::platform
