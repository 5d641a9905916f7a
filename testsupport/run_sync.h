#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace tovani::testing {

using namespace std::chrono_literals;

namespace detail {

template <typename T> struct SyncState {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<SyncState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop) {
        state->loop->quit();
    }
}

template <typename T>
void runLoop(QCoro::Task<T>&& task, std::shared_ptr<SyncState<T>> state,
             std::chrono::milliseconds timeout) {
    drive(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
        loop.exec();
        state->loop = nullptr;
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
}

} // namespace detail

// Runs a task to its end on a local event loop. Gives nothing when it did not
// finish within `timeout` of real time (a hang guard, not a test of timing);
// rethrows what the task threw.
template <typename T>
std::optional<T> runSync(QCoro::Task<T> task, std::chrono::milliseconds timeout = 10s) {
    auto state = std::make_shared<detail::SyncState<T>>();
    detail::runLoop(std::move(task), state, timeout);
    return std::move(state->value);
}

// The same for a task without a result; true when it finished.
inline bool runSync(QCoro::Task<void> task, std::chrono::milliseconds timeout = 10s) {
    auto state = std::make_shared<detail::SyncState<void>>();
    detail::runLoop(std::move(task), state, timeout);
    return state->done;
}

// Processes pending events until `predicate` holds or `timeout` of real time passes.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (predicate()) {
            loop.quit();
        }
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    if (predicate()) {
        return true;
    }
    poll.start(1);
    loop.exec();
    return predicate();
}

} // namespace tovani::testing
