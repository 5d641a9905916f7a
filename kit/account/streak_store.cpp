/*
 * Accumulates connected seconds for the current local day in the defaults and turns the day into a
 * streak step once the threshold is reached. Calls that take a time first run rollover, which
 * clears the seconds when the stored day differs, so later reads concern today. Each public call
 * that touches the defaults holds the lock throughout, making its reads and writes one step.
 */
#include "kit/account/streak_store.h"

#include "kit/text/exact_integer.h"
#include "platform/desktop/defaults.h"
#include "platform/runtime/saturating.h"

namespace tovani::kit {

using platform::saturatingAdd;

namespace {

// The counters change on every connected tick; a crash may lose the last few.
constexpr auto kWrite = platform::Defaults::Write::soon;

} // namespace

StreakStore::StreakStore(platform::Defaults& defaults, QTimeZone timeZone, QCalendar calendar)
    : defaults_(defaults), timeZone_(std::move(timeZone)), calendar_(calendar) {}

qint64 StreakStore::days() const {
    std::lock_guard guard(lock_);
    return defaults_.integer(Key::days);
}

qint64 StreakStore::todaySeconds(const QDateTime& now) {
    std::lock_guard guard(lock_);
    rollover(now);
    return defaults_.integer(Key::todaySeconds);
}

bool StreakStore::qualifiedToday(const QDateTime& now) {
    std::lock_guard guard(lock_);
    rollover(now);
    return defaults_.integer(Key::todaySeconds) >= qualifyingSeconds;
}

bool StreakStore::addConnected(qint64 seconds, const QDateTime& now) {
    if (seconds <= 0) {
        return false;
    }
    std::lock_guard guard(lock_);
    rollover(now);
    const qint64 today = defaults_.integer(Key::todaySeconds);
    // Once the day has qualified, further seconds are not stored. With 290 stored, adding 20 gives
    // 310 and returns true; the next call stops here and returns false.
    if (today >= qualifyingSeconds) {
        return false;
    }
    const qint64 total = saturatingAdd(today, seconds);
    defaults_.set(Key::todaySeconds, total, kWrite);
    if (total < qualifyingSeconds) {
        return false;
    }
    const QDate localToday = now.toTimeZone(timeZone_).date();
    const qint64 todayKey = dayKey(localToday);
    const qint64 lastDay = defaults_.integer(Key::lastDay);
    // Today may already be counted although its seconds were cleared, for example after the clock
    // moved to another day and back; the streak must not grow twice.
    if (lastDay == todayKey) {
        return true;
    }
    // Step back on the date, not the key: the day before 20250301 is 20250228, not 20250300.
    const qint64 yesterdayKey = dayKey(localToday.addDays(-1));
    const qint64 streak =
        lastDay == yesterdayKey ? saturatingAdd(defaults_.integer(Key::days), 1) : 1;
    defaults_.set(Key::days, streak, kWrite);
    defaults_.set(Key::lastDay, todayKey, kWrite);
    return true;
}

qint64 StreakStore::dayKey(const QDateTime& date) const {
    return dayKey(date.toTimeZone(timeZone_).date());
}

qint64 StreakStore::dayKey(const QDate& date) const {
    if (!date.isValid()) {
        return 0;
    }
    const auto parts = calendar_.partsFromDate(date);
    if (!parts.isValid()) {
        return 0;
    }
    return qint64(parts.year) * 10000 + parts.month * 100 + parts.day;
}

// The caller must hold the lock; std::mutex is not recursive, so locking here again would be an
// error.
void StreakStore::rollover(const QDateTime& now) {
    const qint64 today = dayKey(now);
    const auto stored = exactInteger(defaults_.value(Key::todayKey).value_or(QJsonValue()));
    // Without a readable stored day, today is adopted and the stored seconds stay as they are.
    if (!stored) {
        defaults_.set(Key::todayKey, today, kWrite);
        return;
    }
    if (*stored == today) {
        return;
    }
    defaults_.set(Key::todayKey, today, kWrite);
    defaults_.set(Key::todaySeconds, qint64(0), kWrite);
}

} // namespace tovani::kit
