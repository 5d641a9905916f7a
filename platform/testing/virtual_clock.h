#pragma once

#include <map>

#include "platform/runtime/clock.h"

namespace tovani::platform {

// A clock for tests: time moves only when the test advances it, and timers fire
// in deadline order (ties in scheduling order) as time passes them.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
    ~VirtualClock() override;

    Millis now() const override;
    QDateTime date() const override;
    std::unique_ptr<TimerHandle> schedule(Millis delay, std::function<void()> callback,
                                          bool repeating = false) override;

    // Moves time forward by `duration`, firing every timer due on the way.
    void advance(Millis duration);
    // Moves time to the next deadline and fires what is due there; false when nothing is scheduled.
    bool advanceToNextTimer();
    // Moves the wall clock alone (a user changing the system time).
    void setDate(const QDateTime& date);
    int pendingTimers() const;

private:
    struct Entry {
        quint64 id;
        Millis interval;
        bool repeating;
        std::shared_ptr<std::function<void()>> callback;
    };
    struct State {
        Millis now{0};
        qint64 wallOffsetMs = 0;
        quint64 nextId = 1;
        std::multimap<std::pair<Millis, quint64>, Entry> timers;
    };
    void fireDue(Millis until);

    std::shared_ptr<State> state_;
};

} // namespace tovani::platform
