/*
 * Checks that WorkerQueue runs its calls one after another on another thread and resumes each
 * caller on its own. Four calls are started and the first one blocks on a semaphore; a timer then
 * shows that the caller's event loop still turns. Once the semaphore is released, the results,
 * their order and the threads are compared.
 */
#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>

#include <chrono>
#include <memory>
#include <semaphore>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/runtime/worker_queue.h"
#include "testsupport/run_sync.h"

namespace tovani::platform {
namespace {

using namespace std::chrono_literals;
using tovani::testing::waitUntil;

struct Outcome {
    int result = 0;
    bool ranElsewhere = false;
    bool resumedHere = false;
};

// Runs `work` on the queue and notes where it ran and where the caller resumed.
QCoro::Task<void> call(WorkerQueue& queue, std::function<int()> work,
                       std::shared_ptr<std::vector<Outcome>> outcomes) {
    QThread* caller = QThread::currentThread();
    // Lives in the coroutine's frame, which stays in place while the call is suspended. The work
    // writes it through the reference before the coroutine resumes and reads it.
    bool elsewhere = false;
    auto noted = [work, caller, &elsewhere] {
        elsewhere = QThread::currentThread() != caller;
        return work();
    };
    const int result = co_await queue.run(std::move(noted));
    outcomes->push_back({result, elsewhere, QThread::currentThread() == caller});
}

TEST(WorkerQueueTest, CallsRunInOrderOffTheCallerWhoseLoopKeepsTurning) {
    WorkerQueue queue;
    auto outcomes = std::make_shared<std::vector<Outcome>>();
    auto order = std::make_shared<std::vector<int>>();
    std::binary_semaphore release(0);

    // The first call hangs until released, like a secret service that does not answer.
    spawn(call(
        queue,
        [&release, order] {
            release.acquire();
            order->push_back(1);
            return 1;
        },
        outcomes));
    // These wait behind the blocked first call; none of them may overtake it.
    for (int index = 2; index <= 4; ++index) {
        spawn(call(
            queue,
            [index, order] {
                order->push_back(index);
                return index;
            },
            outcomes));
    }

    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
    tick.start(1ms);
    EXPECT_TRUE(waitUntil([&ticks] { return ticks >= 20; }, 5s));
    // Twenty ticks have passed and still no call has finished, not even the three that do not
    // block.
    EXPECT_TRUE(outcomes->empty());

    release.release();
    ASSERT_TRUE(waitUntil([&] { return outcomes->size() == 4; }, 10s));
    // The work fills `order` without a lock, so it is read after all four calls have resumed.
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3, 4}));
    for (size_t index = 0; index < outcomes->size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ((*outcomes)[index].result, int(index) + 1);
        EXPECT_TRUE((*outcomes)[index].ranElsewhere);
        EXPECT_TRUE((*outcomes)[index].resumedHere);
    }
}

} // namespace
} // namespace tovani::platform
