#pragma once

#include <QCalendar>
#include <QDateTime>
#include <QLatin1String>
#include <QTimeZone>

#include <mutex>

namespace tovani::platform {
class Defaults;
}

namespace tovani::kit {

// Counts a streak of consecutive calendar days on each of which the VPN was
// connected for at least `qualifyingSeconds` in total. The counters live in the
// user defaults, written within the defaults' short delay; every operation
// runs under the store's lock.
class StreakStore {
public:
    // The user-defaults keys; all hold integers, a missing key reads as 0.
    struct Key {
        // Length of the current streak in days.
        static constexpr QLatin1String days{"streak.days"};
        // Day key of the last day that counted; 0 for none.
        static constexpr QLatin1String lastDay{"streak.lastDay"};
        // Day key of the day `todaySeconds` belongs to.
        static constexpr QLatin1String todayKey{"streak.todayKey"};
        // Connected seconds counted on that day.
        static constexpr QLatin1String todaySeconds{"streak.todaySeconds"};
    };

    static constexpr qint64 qualifyingSeconds = 300;

    // Days are those of `calendar` in `timeZone`.
    explicit StreakStore(platform::Defaults& defaults,
                         QTimeZone timeZone = QTimeZone::systemTimeZone(),
                         QCalendar calendar = QCalendar());

    qint64 days() const;
    qint64 todaySeconds(const QDateTime& now);
    bool qualifiedToday(const QDateTime& now);

    // Adds connected seconds to today; true when today's total has reached
    // `qualifyingSeconds` with this call.
    bool addConnected(qint64 seconds, const QDateTime& now);

    // year × 10000 + month × 100 + day of `date`.
    qint64 dayKey(const QDateTime& date) const;

private:
    qint64 dayKey(const QDate& date) const;
    void rollover(const QDateTime& now);

    platform::Defaults& defaults_;
    const QTimeZone timeZone_;
    const QCalendar calendar_;
    mutable std::mutex lock_;
};

} // namespace tovani::kit
