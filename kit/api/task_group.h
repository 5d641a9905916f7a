#pragma once

#include <qcoro/qcorotask.h>

#include <deque>
#include <memory>
#include <optional>

#include "platform/runtime/async.h"
#include "platform/runtime/cancellation_token.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/completion.h"

namespace tovani::kit {

// Child tasks of one operation whose results arrive as events, in the order
// they finish; the operation awaits them one at a time and decides. One token
// (linked to the operation's own) ends every child.
template <typename Event> class TaskGroup {
public:
    explicit TaskGroup(platform::CancellationToken parent)
        : parent_(std::move(parent)), state_(std::make_shared<State>()) {
        parentCallback_ = parent_.onCancel([token = state_->token]() mutable { token.cancel(); });
    }
    ~TaskGroup() { parent_.removeCallback(parentCallback_); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Cancelled when the group ends its children or the parent is cancelled.
    platform::CancellationToken token() const { return state_->token; }

    // Runs `task` as a child (it has started already); its result becomes an event.
    void add(QCoro::Task<Event> task) {
        ++state_->running;
        platform::spawn(runChild(state_, std::move(task)));
    }

    // A timer child: `event` after `delay`, or at once when the group is cancelled first.
    void addTimer(platform::Clock& clock, platform::Millis delay, Event event) {
        ++state_->running;
        platform::spawn(runTimer(state_, clock, delay, std::move(event)));
    }

    // The next event; nothing once every child has ended and every event was taken.
    QCoro::Task<std::optional<Event>> next() {
        auto state = state_;
        while (state->events.empty()) {
            if (state->running == 0) {
                co_return std::nullopt;
            }
            auto change = state->changed();
            co_await change;
        }
        Event event = std::move(state->events.front());
        state->events.pop_front();
        co_return event;
    }

    // Cancels every child and waits until all have ended; their events are dropped.
    QCoro::Task<void> cancelAll() {
        auto state = state_;
        state->token.cancel();
        while (state->running > 0) {
            auto change = state->changed();
            co_await change;
        }
        state->events.clear();
    }

private:
    struct State {
        platform::CancellationToken token;
        std::deque<Event> events;
        int running = 0;
        std::optional<platform::Completion<bool>> waiter;

        platform::Completion<bool> changed() {
            waiter.emplace();
            return *waiter;
        }
        void childEnded(std::optional<Event> event) {
            if (event) {
                events.push_back(std::move(*event));
            }
            --running;
            if (waiter) {
                auto woken = std::move(*waiter);
                waiter.reset();
                woken.complete(true);
            }
        }
    };

    static QCoro::Task<> runChild(std::shared_ptr<State> state, QCoro::Task<Event> task) {
        std::optional<Event> event;
        try {
            event.emplace(co_await std::move(task));
        } catch (...) {
            // A child that throws ends without an event, so the group never waits for it.
        }
        state->childEnded(std::move(event));
    }

    static QCoro::Task<> runTimer(std::shared_ptr<State> state, platform::Clock& clock,
                                  platform::Millis delay, Event event) {
        co_await clock.sleep(delay, state->token);
        state->childEnded(std::move(event));
    }

    platform::CancellationToken parent_;
    std::shared_ptr<State> state_;
    platform::CancellationToken::CallbackId parentCallback_ = 0;
};

} // namespace tovani::kit
