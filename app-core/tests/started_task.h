#pragma once

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tovani::testing {

// A task started now and watched from the test, so that it can wait on the
// virtual clock while the test advances time.
template <typename T> class StartedTask {
public:
    explicit StartedTask(QCoro::Task<T> task) : state_(std::make_shared<std::optional<T>>()) {
        drive(std::move(task), state_);
    }

    bool done() const { return state_->has_value(); }
    const T& value() const { return **state_; }

private:
    static QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> state) {
        state->emplace(co_await std::move(task));
    }

    std::shared_ptr<std::optional<T>> state_;
};

inline QCoro::Task<bool> finished(QCoro::Task<> task) {
    co_await std::move(task);
    co_return true;
}

// The same for a task without a result.
inline StartedTask<bool> startTask(QCoro::Task<> task) {
    return StartedTask<bool>(finished(std::move(task)));
}

} // namespace tovani::testing
