/*
 * Tests the virtual and the real clock, cancellable sleeps, and the spawn and waitForSignal
 * helpers built on them. The coroutines here suspend on a clock, and the test then advances the
 * virtual clock, cancels, emits or destroys something. They resume inside that very call, so
 * results are checked straight after it. The real clock's test waits through runSync instead.
 */
#include <gtest/gtest.h>

#include <QObject>
#include <QPointer>

#include "platform/runtime/async.h"
#include "platform/runtime/real_clock.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::platform::CancellationToken;
using tovani::platform::Clock;
using tovani::platform::Millis;
using tovani::platform::RealClock;
using tovani::platform::VirtualClock;
using tovani::testing::runSync;

namespace {

// The clock is held by reference across the suspension, so it must outlive the task. The time
// returned is that of the wake-up, not of the start.
QCoro::Task<Millis> sleepAndReport(Clock& clock, Millis duration) {
    co_await clock.sleep(duration);
    co_return clock.now();
}

QCoro::Task<bool> cancellableSleep(Clock& clock, Millis duration, CancellationToken token) {
    co_return co_await clock.sleep(duration, token);
}

} // namespace

TEST(VirtualClock, LongSleepCompletesWhenAdvanced) {
    VirtualClock clock;
    std::optional<Millis> wokeAt;
    auto task = sleepAndReport(clock, 600s);
    task.then([&](Millis at) { wokeAt = at; });
    // One second short of the deadline, to show that the sleep does not end early.
    clock.advance(599s);
    EXPECT_FALSE(wokeAt);
    clock.advance(1s);
    ASSERT_TRUE(wokeAt);
    EXPECT_EQ(*wokeAt, Millis(600s));
}

TEST(VirtualClock, TimersFireInDeadlineOrderWithTheirOwnNow) {
    VirtualClock clock;
    std::vector<std::pair<int, Millis>> fired;
    // The handles are kept in variables because dropping one cancels its timer. The latest
    // deadline is scheduled first, so the order of firing cannot come from the order of scheduling
    // alone.
    auto late = clock.schedule(3s, [&] { fired.emplace_back(3, clock.now()); });
    auto early = clock.schedule(1s, [&] { fired.emplace_back(1, clock.now()); });
    auto tie = clock.schedule(1s, [&] { fired.emplace_back(2, clock.now()); });
    clock.advance(10s);
    // Although the clock moves in one call, each callback sees its own deadline as now; only
    // afterwards does the clock stand at 10 s.
    const std::vector<std::pair<int, Millis>> expected{{1, 1s}, {2, 1s}, {3, 3s}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(clock.now(), Millis(10s));
}

TEST(VirtualClock, RepeatingTimerStopsWhenItsHandleIsDropped) {
    VirtualClock clock;
    int ticks = 0;
    // Declared ahead of the schedule call so that the callback can capture it and drop its own
    // handle while running.
    std::unique_ptr<tovani::platform::TimerHandle> timer;
    timer = clock.schedule(
        2s,
        [&] {
            if (++ticks == 3) {
                timer.reset();
            }
        },
        true);
    // Leaves room for 30 ticks. Those at 2, 4 and 6 s happen; the third removes the entry already
    // queued for 8 s.
    clock.advance(60s);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(VirtualClock, WallClockFollowsMonotonicTimeAndCanBeMoved) {
    const auto start = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
    VirtualClock clock(start);
    clock.advance(90s);
    EXPECT_EQ(clock.date(), start.addSecs(90));
    // A day back on the wall clock, while now() stays at 90 s.
    clock.setDate(start.addDays(-1));
    EXPECT_EQ(clock.date(), start.addDays(-1));
    EXPECT_EQ(clock.now(), Millis(90s));
}

TEST(CancellableSleep, CancelReturnsEarlyAndFullSleepReportsTrue) {
    VirtualClock clock;
    CancellationToken token;
    std::optional<bool> cancelled;
    cancellableSleep(clock, 15s, token).then([&](bool full) { cancelled = full; });
    clock.advance(2s);
    // Wakes the sleeper 2 s into its 15 s without the clock moving, and its timer goes too.
    token.cancel();
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
    EXPECT_EQ(clock.pendingTimers(), 0);

    std::optional<bool> full;
    cancellableSleep(clock, 1s, CancellationToken()).then([&](bool r) { full = r; });
    clock.advance(1s);
    ASSERT_TRUE(full);
    EXPECT_TRUE(*full);

    CancellationToken already;
    already.cancel();
    // The clock is not advanced, so this can finish only if a token cancelled beforehand ends the
    // sleep at once.
    EXPECT_EQ(runSync(cancellableSleep(clock, 1h, already)), std::optional(false));
}

TEST(RealClock, ShortSleepResumesOnTheEventLoop) {
    RealClock clock;
    const auto before = clock.now();
    ASSERT_TRUE(runSync(clock.sleep(20ms)));
    // The bound is 5 ms under the requested sleep, so a timer that fires slightly early still
    // passes.
    EXPECT_GE(clock.now() - before, Millis(15));
}

namespace {

// Q_OBJECT in a .cpp file needs the moc output included at the end of the file.
class Emitter : public QObject {
    Q_OBJECT
signals:
    void fired(int value);
};

struct Counter {
    int steps = 0;
};

// The counter is shared by value, so the suspended coroutine keeps it alive by itself.
QCoro::Task<> countAfterSleeps(Clock& clock, std::shared_ptr<Counter> counter) {
    for (int i = 0; i < 3; ++i) {
        co_await clock.sleep(1s);
        ++counter->steps;
    }
}

QCoro::Task<> touchIfAlive(Clock& clock, QPointer<Emitter> owner, bool* touched) {
    co_await clock.sleep(1s);
    // QPointer turns null when its object is destroyed, so the check has to come after the
    // suspension; one made before it would say nothing about now.
    if (!owner) {
        co_return;
    }
    *touched = true;
}

QCoro::Task<> throwAfterSleep(Clock& clock) {
    co_await clock.sleep(1s);
    throw std::runtime_error("lost");
}

} // namespace

TEST(Spawn, DroppedTaskRunsToItsEnd) {
    VirtualClock clock;
    auto counter = std::make_shared<Counter>();
    tovani::platform::spawn(countAfterSleeps(clock, counter));
    // Each sleep is scheduled only when the one before ends, at 1, 2 and 3 s, and one advance
    // still runs them all.
    clock.advance(10s);
    EXPECT_EQ(counter->steps, 3);
}

TEST(Spawn, WeaklyHeldOwnerIsCheckedAfterResuming) {
    VirtualClock clock;
    bool touched = false;
    auto owner = std::make_unique<Emitter>();
    tovani::platform::spawn(touchIfAlive(clock, owner.get(), &touched));
    owner.reset();
    clock.advance(1s);
    EXPECT_FALSE(touched);
}

TEST(Spawn, ExceptionOfDroppedTaskIsContained) {
    VirtualClock clock;
    tovani::platform::spawn(throwAfterSleep(clock));
    // The coroutine throws while it is resumed from inside advance, so an exception that escaped
    // would surface here.
    EXPECT_NO_THROW(clock.advance(1s));
}

TEST(WaitForSignal, EmissionTimeoutAndDestroyedSender) {
    VirtualClock clock;
    {
        Emitter emitter;
        std::optional<bool> result;
        tovani::platform::waitForSignal(&emitter, &Emitter::fired, clock, 5s).then([&](bool r) {
            result = r;
        });
        // The emission gives true at once, without time passing; the signal's value plays no part.
        emit emitter.fired(7);
        EXPECT_EQ(result, std::optional(true));
    }
    {
        Emitter emitter;
        std::optional<bool> result;
        tovani::platform::waitForSignal(&emitter, &Emitter::fired, clock, 5s).then([&](bool r) {
            result = r;
        });
        clock.advance(5s);
        EXPECT_EQ(result, std::optional(false));
        // The wait has already ended by timeout, so a late emission must not change the result.
        emit emitter.fired(1);
        EXPECT_EQ(result, std::optional(false));
    }
    {
        auto emitter = std::make_unique<Emitter>();
        std::optional<bool> result;
        tovani::platform::waitForSignal(emitter.get(), &Emitter::fired, clock, 5s)
            .then([&](bool r) { result = r; });
        // Destroying the sender ends the wait with false before the 5 s are up, and its timeout
        // timer is removed as well.
        emitter.reset();
        EXPECT_EQ(result, std::optional(false));
        EXPECT_EQ(clock.pendingTimers(), 0);
    }
}

#include "clock_test.moc"
