#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <QPointer>
#include <qcoro/qcorotask.h>

#include "platform/runtime/clock.h"
#include "platform/runtime/completion.h"

Q_DECLARE_LOGGING_CATEGORY(lcAsync)

namespace tovani::platform {

// Drops a started task: it runs to its end on its own, and an exception it
// throws is logged instead of being lost. QCoro tasks start eagerly, so the
// task has already run up to its first suspension when this is called.
// Write the work as a named coroutine taking QPointer<Owner> by value and
// checking it after every co_await; coroutine lambdas with captures dangle.
void spawn(QCoro::Task<> task);

// Runs `start` from the event loop later, like enqueueing a task instead of
// starting it in the caller's stack.
void spawnLater(QObject* context, std::function<QCoro::Task<>()> start);

// Waits for `signal` of `sender` for at most `timeout`; true when it was
// emitted, false on time-out or when the sender was destroyed first.
// Connect before the awaited action, so an emission is not missed.
template <typename Sender, typename... Args>
QCoro::Task<bool> waitForSignal(Sender* sender, void (Sender::*signal)(Args...), Clock& clock,
                                Millis timeout) {
    if (!sender) {
        co_return false;
    }
    Completion<bool> done;
    auto emitted = QObject::connect(sender, signal, [done]() mutable { done.complete(true); });
    auto destroyed =
        QObject::connect(sender, &QObject::destroyed, [done]() mutable { done.complete(false); });
    auto timer = clock.schedule(timeout, [done]() mutable { done.complete(false); });
    const bool result = co_await done;
    QObject::disconnect(emitted);
    QObject::disconnect(destroyed);
    co_return result;
}

} // namespace tovani::platform
