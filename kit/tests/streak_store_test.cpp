/*
 * Checks how connected seconds add up to a daily count and how days that reach the threshold form
 * a streak. The state lives in a defaults file in a temporary folder, new for each test, and the
 * tests set it up and read it back by key to pin down its stored form. Days are calendar days in
 * one fixed zone, stored as numbers such as 20260310.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "kit/account/streak_store.h"
#include "platform/desktop/defaults.h"

namespace tovani::kit {
namespace {

// A fixed offset needs no time-zone data on the machine.
const QTimeZone kZone(3600);

QDateTime at(int year, int month, int day, int hour = 12) {
    return QDateTime(QDate(year, month, day), QTime(hour, 0), kZone);
}

class StreakStoreTest : public ::testing::Test {
protected:
    // The order matters: the defaults need the folder's path and the store uses the defaults.
    // Destruction runs the other way, so the folder goes last.
    QTemporaryDir folder;
    platform::Defaults defaults{folder.filePath(QStringLiteral("defaults.json"))};
    StreakStore store{defaults, kZone};

    qint64 stored(QLatin1String key) const { return defaults.integer(key); }
};

TEST_F(StreakStoreTest, ADayCountsOnceItsConnectedTimeReachesTheThreshold) {
    const auto day = at(2026, 3, 10);
    EXPECT_FALSE(store.addConnected(120, day));
    EXPECT_FALSE(store.addConnected(120, day));
    EXPECT_FALSE(store.qualifiedToday(day));
    // Two calls give 240 s, which is too little; the third gives 360 s. Only the call that makes
    // the day qualify returns true.
    EXPECT_TRUE(store.addConnected(120, day));
    EXPECT_TRUE(store.qualifiedToday(day));
    EXPECT_FALSE(store.addConnected(120, day));
    // Four calls passed in 480 s, but the count stops growing once the day has qualified, so it
    // stays at 360.
    EXPECT_EQ(store.todaySeconds(day), 360);
    EXPECT_EQ(store.days(), 1);
    EXPECT_EQ(stored(StreakStore::Key::lastDay), 20260310);
}

TEST_F(StreakStoreTest, ConsecutiveDaysGrowTheStreakAndAGapRestartsIt) {
    // The steps run in order on one store, each building on the one before. Calendar days decide,
    // not elapsed time: 31 January 23:00 and 1 February 0:00 are an hour apart and still count as
    // two days.
    const struct {
        QDateTime day;
        qint64 streak;
    } steps[] = {
        {at(2026, 1, 30), 1},
        {at(2026, 1, 31, 23), 2},
        // The first of a month follows the last day of the one before.
        {at(2026, 2, 1, 0), 3},
        {at(2026, 2, 3), 1},
        {at(2026, 2, 4), 2},
        {at(2026, 12, 31), 1},
        {at(2027, 1, 1), 2},
    };
    for (const auto& step : steps) {
        EXPECT_TRUE(store.addConnected(StreakStore::qualifyingSeconds, step.day))
            << step.day.toString().toStdString();
        EXPECT_EQ(store.days(), step.streak) << step.day.toString().toStdString();
    }
}

TEST_F(StreakStoreTest, ANewDayStartsItsOwnCount) {
    EXPECT_FALSE(store.addConnected(200, at(2026, 5, 1, 23)));
    // 23:30 UTC on 1 May is already 2 May at UTC+1.
    const auto nextDay = QDateTime(QDate(2026, 5, 1), QTime(23, 30), Qt::UTC);
    // Asking for the seconds is enough to start the new day: it resets the count and stores the
    // new day's key.
    EXPECT_EQ(store.todaySeconds(nextDay), 0);
    EXPECT_EQ(stored(StreakStore::Key::todayKey), 20260502);
    // Together the two calls make 400 s, which would qualify. The false shows that the first 200
    // stayed with the day before.
    EXPECT_FALSE(store.addConnected(200, nextDay));
}

TEST_F(StreakStoreTest, CountedSecondsWithoutADayAreKeptForToday) {
    // Seconds are stored with no day beside them. They are taken as today's, and the day is filled
    // in.
    defaults.set(StreakStore::Key::todaySeconds, 250);
    EXPECT_EQ(store.todaySeconds(at(2026, 7, 4)), 250);
    EXPECT_EQ(stored(StreakStore::Key::todayKey), 20260704);

    // A day stored as text does not cost the seconds either; the key is written back as a number.
    defaults.set(StreakStore::Key::todayKey, QStringLiteral("20260704"));
    EXPECT_EQ(store.todaySeconds(at(2026, 7, 4)), 250);
    EXPECT_EQ(defaults.value(StreakStore::Key::todayKey), QJsonValue(20260704));
}

TEST_F(StreakStoreTest, NothingIsCountedForNoTimeOrNegativeTime) {
    EXPECT_FALSE(store.addConnected(0, at(2026, 7, 4)));
    EXPECT_FALSE(store.addConnected(-500, at(2026, 7, 4)));
    // Such calls must return before storing anything, so not even the current day's key appears.
    for (const auto key : {StreakStore::Key::days, StreakStore::Key::lastDay,
                           StreakStore::Key::todayKey, StreakStore::Key::todaySeconds}) {
        EXPECT_FALSE(defaults.contains(key));
    }
}

TEST_F(StreakStoreTest, HugeCountsSaturateInsteadOfOverflowing) {
    const qint64 max = std::numeric_limits<qint64>::max();
    // Both sums would overflow: 10 + max seconds, and max + 1 days, since the last counted day is
    // yesterday. Each must stop at max.
    defaults.set(StreakStore::Key::days, max);
    defaults.set(StreakStore::Key::lastDay, 20260703);
    defaults.set(StreakStore::Key::todayKey, 20260704);
    defaults.set(StreakStore::Key::todaySeconds, 10);
    EXPECT_TRUE(store.addConnected(max, at(2026, 7, 4)));
    EXPECT_EQ(store.todaySeconds(at(2026, 7, 4)), max);
    EXPECT_EQ(store.days(), max);
}

} // namespace
} // namespace tovani::kit
