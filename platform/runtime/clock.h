#pragma once

#include <QDateTime>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/runtime/cancellation_token.h"

namespace tovani::platform {

using Millis = std::chrono::milliseconds;

// A scheduled callback; destroying the handle cancels it.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
};

// Every wait, deadline, timer and "now" goes through a Clock, so tests can run
// minutes of waiting on a virtual one in microseconds.
class Clock {
public:
    virtual ~Clock() = default;

    // Monotonic time since an arbitrary origin.
    virtual Millis now() const = 0;
    // Wall-clock time, UTC.
    virtual QDateTime date() const = 0;

    // Runs `callback` once after `delay`, or every `delay` when `repeating`.
    // The callback runs on the thread that owns the clock.
    virtual std::unique_ptr<TimerHandle> schedule(Millis delay, std::function<void()> callback,
                                                  bool repeating = false) = 0;

    // Waits for `duration`.
    QCoro::Task<void> sleep(Millis duration);
    // Waits for `duration` or until `token` is cancelled; true when the full time passed.
    QCoro::Task<bool> sleep(Millis duration, CancellationToken token);

    double secondsSince1970() const { return date().toMSecsSinceEpoch() / 1000.0; }
};

} // namespace tovani::platform
