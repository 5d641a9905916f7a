#pragma once

#include <QObject>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <memory>
#include <type_traits>

#include "platform/runtime/completion.h"

namespace tovani::platform {

// Runs blocking calls (the secret service, files written with fsync) off the
// caller's thread. One worker takes the calls one after another in the order
// they were asked for, so the store sees them in that order; the caller's
// coroutine resumes with the result on the thread that made the queue (the
// main thread for the shared ones). A store that is slow or never answers
// holds up only the work that waits for it, never that thread's event loop.
class WorkerQueue {
public:
    WorkerQueue();
    // Waits for the call in progress.
    ~WorkerQueue();

    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;

    // The process's queues, made on first use; each store has its own, so a
    // secret service that hangs holds up no file. They are never destroyed,
    // so quitting does not wait for a store that hangs.
    static WorkerQueue& keychain();
    static WorkerQueue& files();

    // `work` runs on the worker and must not throw; it is asked for at once,
    // before the first suspension. Ask on the queue's own thread, and name
    // `work` before a co_await on the result (g++ 12 destroys a temporary in a
    // co_await operand twice).
    template <typename Work> QCoro::Task<std::invoke_result_t<Work&>> run(Work work) {
        using Result = std::invoke_result_t<Work&>;
        if constexpr (std::is_void_v<Result>) {
            // Named: g++ 12 destroys a temporary in a co_await operand twice.
            auto done = [work = std::move(work)]() mutable {
                work();
                return true;
            };
            co_await run(std::move(done));
        } else {
            Completion<Result> done;
            ++pending_;
            pool_.start([this, done, work = std::move(work), receiver = receiver_.get()]() mutable {
                QMetaObject::invokeMethod(
                    receiver,
                    [this, done, result = work()]() mutable {
                        --pending_;
                        done.complete(std::move(result));
                    },
                    Qt::QueuedConnection);
            });
            co_return co_await done;
        }
    }

    // Calls asked for whose result has not come back yet; read on the queue's thread.
    int pending() const { return pending_; }

private:
    int pending_ = 0;
    // Lives on the queue's thread; results come back through its event loop.
    std::unique_ptr<QObject> receiver_;
    QThreadPool pool_;
};

} // namespace tovani::platform
