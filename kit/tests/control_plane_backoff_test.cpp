/*
 * Tests how long to wait before calling the control plane again. record() takes a status, an
 * optional hint, the time and a random source, and updates the failure count, the end of the
 * back-off and the time of the last answer. isBackingOff and answeredRecently compare that state
 * with a time passed in, while delay and reconnectDelay work from their arguments alone. A virtual
 * clock and fixed random numbers make the expected seconds exact.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kit/network/control_plane_backoff.h"
#include "platform/testing/virtual_clock.h"

namespace tovani::kit {
namespace {

using namespace std::chrono_literals;

// A random source that gives `values` in turn, then repeats the last.
ControlPlaneBackoff::Random sequence(std::vector<double> values) {
    // The closure counts its own calls, so it has to be mutable. `values` must hold at least one
    // number, because there is no last one to repeat otherwise.
    return [values, next = size_t(0)]() mutable {
        const double value = values[std::min(next, values.size() - 1)];
        ++next;
        return value;
    };
}

// Call this only after a failure has been recorded, since `until` is read without a check.
double secondsUntil(const ControlPlaneBackoff& backoff, const QDateTime& now) {
    return now.msecsTo(*backoff.until) / 1000.0;
}

TEST(ControlPlaneBackoffTest, RetryableStatuses) {
    for (const int status : {-1, -1000, 408, 425, 429, 500, 503, 599, 700}) {
        EXPECT_TRUE(ControlPlaneBackoff::isRetryable(status)) << status;
    }
    for (const int status : {0, 200, 204, 401, 404, 409, 499}) {
        EXPECT_FALSE(ControlPlaneBackoff::isRetryable(status)) << status;
    }
}

// A 404 still shows that the server was reached, so it resets the count, ends the back-off and
// sets lastAnswerAt; its hint of 30 seconds has no effect. The 503 and the -1 before it do not
// count as answers.
TEST(ControlPlaneBackoffTest, AnAnswerClearsTheBackOffAndARetryableStatusGrowsIt) {
    platform::VirtualClock clock;
    ControlPlaneBackoff backoff;
    backoff.record(503, std::nullopt, clock.date(), sequence({0}));
    backoff.record(-1, std::nullopt, clock.date(), sequence({0}));
    EXPECT_EQ(backoff.failures, 2);
    EXPECT_TRUE(backoff.isBackingOff(clock.date()));
    EXPECT_FALSE(backoff.lastAnswerAt);

    clock.advance(1s);
    backoff.record(404, 30.0, clock.date(), sequence({1}));
    EXPECT_EQ(backoff.failures, 0);
    EXPECT_FALSE(backoff.until);
    EXPECT_EQ(backoff.lastAnswerAt, clock.date());
    EXPECT_FALSE(backoff.isBackingOff(clock.date()));
}

TEST(ControlPlaneBackoffTest, TheDelayGrowsWithEachFailureUpToItsCap) {
    // Upper bound of the delay after the n-th failure, with r = 1.
    const double uppers[] = {5, 10, 20, 40, 80, 160, 300, 300};
    platform::VirtualClock clock;
    ControlPlaneBackoff lowest;
    ControlPlaneBackoff highest;
    // With r = 0 the delay stays at the floor of 1 second however many failures there are. The
    // clock does not move, so the growth comes from the count alone.
    for (const double upper : uppers) {
        lowest.record(500, std::nullopt, clock.date(), sequence({0}));
        highest.record(500, std::nullopt, clock.date(), sequence({1}));
        EXPECT_EQ(secondsUntil(lowest, clock.date()), 1);
        EXPECT_EQ(secondsUntil(highest, clock.date()), upper);
    }
    EXPECT_EQ(highest.failures, 8);
}

TEST(ControlPlaneBackoffTest, ARetryAfterHintRaisesTheDelayWithinItsCap) {
    // `r` sets the back-off's own delay, from 1 to 5 seconds after a first failure, and `r2`
    // lengthens the hint: 120 becomes 150. A hint is cut to 600 before that, so 3600 ends at 750.
    // A small hint of 2 gains a whole second and gives 3.
    const struct {
        double hint;
        double r;
        double r2;
        double seconds;
    } cases[] = {
        {120, 0, 0, 120},
        {120, 1, 1, 150},
        {3600, 0, 0, 600},
        {3600, 1, 1, 750},
        // The back-off's own delay wins when it is longer.
        {2, 1, 0, 5},
        {2, 0, 1, 3},
        {0, 1, 1, 5},
        {-5, 0, 1, 1},
    };
    platform::VirtualClock clock;
    for (const auto& c : cases) {
        ControlPlaneBackoff backoff;
        backoff.record(429, c.hint, clock.date(), sequence({c.r, c.r2}));
        EXPECT_EQ(secondsUntil(backoff, clock.date()), c.seconds) << c.hint;
    }
}

TEST(ControlPlaneBackoffTest, TheBackOffEndsWhenItsTimeHasPassed) {
    platform::VirtualClock clock;
    ControlPlaneBackoff backoff;
    backoff.record(500, std::nullopt, clock.date(), sequence({1}));
    clock.advance(4999ms);
    EXPECT_TRUE(backoff.isBackingOff(clock.date()));
    // The first failure with r = 1 waits 5 seconds, and the end itself no longer belongs to the
    // back-off.
    clock.advance(1ms);
    EXPECT_FALSE(backoff.isBackingOff(clock.date()));
}

TEST(ControlPlaneBackoffTest, TheGeneralDelayRuleClampsItsRandomNumbers) {
    // The upper bound is 5 doubled for each failure after the first, up to 300, and the random
    // number picks a point between 1 and that bound. Three failures with 0.5 give 1 + 0.5 × (20 -
    // 1) = 10.5. Zero failures count as one, random numbers are held within 0 to 1, and 100
    // failures must not overflow the doubling.
    const struct {
        int failures;
        double random;
        double seconds;
    } cases[] = {
        {0, 1, 5}, {1, 5, 5}, {3, -1, 1}, {3, 0.5, 10.5}, {31, 1, 300}, {100, 1, 300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            ControlPlaneBackoff::delay(c.failures, std::nullopt, sequence({c.random}), 5, 300, 1),
            c.seconds)
            << c.failures;
    }
    // A floor above the cap wins.
    EXPECT_EQ(ControlPlaneBackoff::delay(1, std::nullopt, sequence({0.5}), 5, 300, 400), 400);
}

TEST(ControlPlaneBackoffTest, ReconnectDelays) {
    // Here the floor is 2 and the cap 30. Attempt 3 with 0.5 gives 2 + 0.5 × (8 - 2) = 5, and
    // attempt 5 would reach 32 but is cut to 30. Attempts below 1 count as the first, and a random
    // number that is NaN counts as 0.
    const struct {
        int attempt;
        double random;
        double seconds;
    } cases[] = {
        {-3, 1, 2},
        {0, 1, 2},
        {1, 1, 2},
        {2, 1, 4},
        {3, 1, 8},
        {4, 1, 16},
        {5, 1, 30},
        {10, 1, 30},
        {40, 1, 30},
        {10, 5, 30},
        {10, -1, 2},
        {3, 0.5, 5},
        {10, std::numeric_limits<double>::quiet_NaN(), 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ControlPlaneBackoff::reconnectDelay(c.attempt, sequence({c.random})), c.seconds)
            << c.attempt << " " << c.random;
    }
}

TEST(ControlPlaneBackoffTest, AnAnswerIsRecentOnlyWithinTheWindowAndNotInTheFuture) {
    platform::VirtualClock clock;
    const QDateTime now = clock.date();
    // The window leaves out its far end: 119 seconds ago is recent, 120 is not. A time ahead of
    // now, possible after the clock is set back, is not recent either.
    const struct {
        std::optional<QDateTime> lastAnswerAt;
        bool recent;
    } cases[] = {
        {std::nullopt, false},      {now.addSecs(-119), true}, {now, true},
        {now.addSecs(-120), false}, {now.addSecs(10), false},
    };
    for (const auto& c : cases) {
        ControlPlaneBackoff backoff;
        backoff.lastAnswerAt = c.lastAnswerAt;
        EXPECT_EQ(backoff.answeredRecently(now, 120), c.recent);
    }
}

} // namespace
} // namespace tovani::kit
