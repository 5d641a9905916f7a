/*
 * Checks when CleanUpSchedule starts a run, what leftover it shows afterwards and when it tries
 * again. The fixture's hooks count the runs, keep the callback that ends the current one and store
 * what is shown, so a test plays the provider program by calling end(). A table drives one test
 * through each way a run can end and its retries; a second test covers overlapping requests and
 * forgetting. Delays pass on the virtual clock, so no test really waits.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <functional>
#include <optional>
#include <vector>

#include "platform/netext/linux/clean_up_schedule.h"
#include "platform/netext/linux/provider_installation.h"
#include "platform/netext/wire/clean_up_exit.h"
#include "platform/testing/virtual_clock.h"

using namespace std::chrono_literals;
using tovani::platform::CleanUpExit;
using tovani::platform::CleanUpSchedule;
using tovani::platform::Millis;
using tovani::platform::ProviderInstallation;
using tovani::platform::TunnelLeftover;
using tovani::platform::VirtualClock;

namespace {

using Remedy = TunnelLeftover::Remedy;

// How a run ends: its exit status, or that it could not start.
struct Ending {
    std::optional<int> exitStatus;
};

constexpr Ending exits(CleanUpExit exit) {
    return {int(exit)};
}
// Reaches the schedule through the same callback as an ordinary exit, with -1 as the status. For
// notStarted no callback is called at all.
constexpr Ending signalled{-1};
constexpr Ending notStarted{std::nullopt};

struct OutcomeCase {
    // Becomes part of the generated test's name, so it must be unique and hold only letters and
    // digits.
    const char* name;
    // Shown before the first run (a down state's leftBehind, say).
    std::optional<Remedy> before;
    // Whether nothing else removes what stays (no provider, kill switch off).
    bool retries;
    Ending ending;
    // Shown after the run.
    std::optional<Remedy> after;
    // Whether it is tried again, after 2, 4, 8, 16, 30 and 30 s.
    bool triedAgain;
};

void PrintTo(const OutcomeCase& row, std::ostream* out) {
    *out << row.name;
}

// The schedule with a stand-in for the provider program: each run is
// recorded and ends when the test says.
class CleanUpScheduleTest : public ::testing::Test {
protected:
    CleanUpSchedule& makeSchedule(bool retries) {
        retries_ = retries;
        schedule = std::make_unique<CleanUpSchedule>(
            clock, CleanUpSchedule::Hooks{[this](std::function<void(int)> ended) {
                                              // Counted before startable is looked at, so a failed
                                              // start is a run too.
                                              ++runs;
                                              if (!startable) {
                                                  return CleanUpSchedule::Start::failed;
                                              }
                                              // A non-empty running means that a run is under way
                                              // until end() calls it.
                                              running = std::move(ended);
                                              return CleanUpSchedule::Start::started;
                                          },
                                          [this] { return retries_; }, [this] { return shown; },
                                          [this](std::optional<TunnelLeftover> leftover) {
                                              shown = std::move(leftover);
                                              ++changes;
                                          },
                                          [] {
                                              return QStringLiteral("the log");
                                          }});
        return *schedule;
    }

    // Ends the run under way as `ending` says, and lets its end arrive.
    void end(const Ending& ending) {
        // An exit status needs a run that is waiting to end; a failed start needs startable to be
        // false, as no callback was kept.
        ASSERT_TRUE(ending.exitStatus ? bool(running) : !startable);
        if (ending.exitStatus) {
            // Emptied before the call, not after: if the callback starts the next run, that run
            // stores its own callback in running, and clearing it afterwards would lose it.
            std::exchange(running, {})(*ending.exitStatus);
        }
        QCoreApplication::processEvents();
    }

    // Pairs the remedy with its command as the table test expects of the schedule itself: only the
    // administrator's remedy has one, the others an empty string.
    static TunnelLeftover leftover(Remedy remedy) {
        return {QStringLiteral("shown before"), remedy,
                remedy == Remedy::administrator
                    ? ProviderInstallation::administratorCleanUpCommand()
                    : QString()};
    }

    // Declared before schedule, so it is destroyed after the schedule that was given it.
    VirtualClock clock;
    std::unique_ptr<CleanUpSchedule> schedule;
    std::function<void(int)> running;
    bool startable = true;
    bool retries_ = true;
    int runs = 0;
    int changes = 0;
    std::optional<TunnelLeftover> shown;
};

class CleanUpOutcomeTable : public CleanUpScheduleTest,
                            public ::testing::WithParamInterface<OutcomeCase> {};

// Each pass ends one run, checks what is shown and then checks the delay from both sides. A row
// that is tried again makes seven runs in the loop: the first one and one after each of the six
// delays.
TEST_P(CleanUpOutcomeTable, TheRunsExitDecidesWhatIsShownAndWhetherItIsTriedAgain) {
    const auto& row = GetParam();
    if (row.before) {
        shown = leftover(*row.before);
    }
    // Must be set before runIfDue, since the start hook reads it during that call.
    startable = row.ending.exitStatus.has_value();
    auto& cleanUp = makeSchedule(row.retries);
    cleanUp.runIfDue();
    ASSERT_EQ(runs, 1) << "what an earlier run of the app left is removed at first";

    // The wait doubles up to 16 s and then stops at 30 s; the second 30 shows that it grows no
    // further.
    const QList<int> delays{2, 4, 8, 16, 30, 30};
    for (qsizetype i = 0; i < (row.triedAgain ? delays.size() : 1); ++i) {
        end(row.ending);
        EXPECT_EQ(shown.has_value(), row.after.has_value());
        // The expectation above does not stop the test, so both values are checked before they are
        // read.
        if (shown && row.after) {
            EXPECT_EQ(shown->remedy, *row.after);
            EXPECT_EQ(shown->command, *row.after == Remedy::administrator
                                          ? ProviderInstallation::administratorCleanUpCommand()
                                          : QString());
        }
        if (!row.triedAgain) {
            break;
        }
        // For the 2 s delay, runs is still 1 at 1.999 s even though runIfDue is called, and 2 at 2
        // s.
        clock.advance(std::chrono::seconds(delays[i]) - 1ms);
        cleanUp.runIfDue();
        EXPECT_EQ(runs, i + 1) << "not before its delay";
        // No runIfDue follows, so the retry has to come from the schedule's own timer.
        clock.advance(1ms);
        ASSERT_EQ(runs, i + 2);
    }
    if (!row.triedAgain) {
        // Far longer than the longest delay of 30 s, so a retry that was planned would show up
        // here.
        clock.advance(1h);
        cleanUp.runIfDue();
        EXPECT_EQ(runs, 1) << "no retry";
        return;
    }
    // The last retry finds it gone: whatever was shown goes, and no more runs follow.
    if (!startable) {
        // The run started last in the loop failed as well. Its end has to arrive while startable
        // is still false; the retry 30 s later then starts properly and leaves a callback to end.
        end(notStarted);
        startable = true;
        clock.advance(30s);
    }
    ASSERT_TRUE(running);
    end(exits(CleanUpExit::nothingLeft));
    EXPECT_EQ(shown, std::nullopt);
    const auto before = runs;
    // Only time passes here, which rules out a timer left over from the earlier retries.
    clock.advance(1h);
    EXPECT_EQ(runs, before);
}

// An exit that says who must act replaces whatever was shown before, in both directions. An end
// that says nothing of the kind, such as a signal, shows the reconnect remedy if nothing was
// shown, but keeps an administrator's leftover. In the last row retries is false, so the same exit
// shows nothing and is not tried again.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CleanUpOutcomeTable,
    ::testing::Values(
        OutcomeCase{"NothingLeft", std::nullopt, true, exits(CleanUpExit::nothingLeft),
                    std::nullopt, false},
        OutcomeCase{"NothingLeftTakesTheUsersLeftoverAway", Remedy::reconnect, true,
                    exits(CleanUpExit::nothingLeft), std::nullopt, false},
        OutcomeCase{"NothingLeftTakesTheAdministratorsLeftoverAway", Remedy::administrator, true,
                    exits(CleanUpExit::nothingLeft), std::nullopt, false},
        OutcomeCase{"LeftForTheUser", std::nullopt, true, exits(CleanUpExit::leftForUser),
                    Remedy::reconnect, true},
        OutcomeCase{"LeftForTheUserAfterTheAdministrator", Remedy::administrator, true,
                    exits(CleanUpExit::leftForUser), Remedy::reconnect, true},
        OutcomeCase{"LeftForTheAdministrator", std::nullopt, true,
                    exits(CleanUpExit::leftForAdministrator), Remedy::administrator, true},
        OutcomeCase{"LeftForTheAdministratorAfterTheUser", Remedy::reconnect, true,
                    exits(CleanUpExit::leftForAdministrator), Remedy::administrator, true},
        OutcomeCase{"AWrongCommandLine", std::nullopt, true, exits(CleanUpExit::usage),
                    Remedy::reconnect, true},
        OutcomeCase{"ASignal", std::nullopt, true, signalled, Remedy::reconnect, true},
        OutcomeCase{"ASignalKeepsTheAdministratorsLeftover", Remedy::administrator, true, signalled,
                    Remedy::administrator, true},
        OutcomeCase{"ARunThatCannotStart", std::nullopt, true, notStarted, Remedy::reconnect, true},
        OutcomeCase{"SomethingElseRemovesIt", std::nullopt, false, exits(CleanUpExit::leftForUser),
                    std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests before a run starts make one run; a request while one runs makes
// one more after it, whose outcome has the last word.
TEST_F(CleanUpScheduleTest, RequestsMakeOneRunAtATimeAndOneMoreAfter) {
    auto& cleanUp = makeSchedule(true);
    cleanUp.request();
    cleanUp.request();
    cleanUp.runIfDue();
    cleanUp.runIfDue();
    ASSERT_EQ(runs, 1);

    // Three requests during a run are merged: runs stays at 1 here and becomes 2, not 4, once the
    // run ends.
    for (int event = 0; event < 3; ++event) {
        cleanUp.request();
        cleanUp.runIfDue();
    }
    EXPECT_EQ(runs, 1);
    // Set by hand so that the test can see whether the first run's nothingLeft takes it away. It
    // must not, because another run is already due.
    shown = leftover(Remedy::reconnect);
    end(exits(CleanUpExit::nothingLeft));
    EXPECT_EQ(runs, 2) << "one more, at once";
    EXPECT_TRUE(shown) << "the later run has the last word";
    end(exits(CleanUpExit::leftForAdministrator));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->remedy, Remedy::administrator);

    // A new event ends the wait to try again; forgetting ends all of it.
    cleanUp.request();
    cleanUp.runIfDue();
    EXPECT_EQ(runs, 3);
    end(exits(CleanUpExit::leftForUser));
    // The run just ended with leftForUser, which would otherwise be tried again after a delay.
    // Neither an hour nor runIfDue may now start a fourth run.
    cleanUp.forget();
    clock.advance(1h);
    cleanUp.runIfDue();
    EXPECT_EQ(runs, 3);
}

} // namespace
