#pragma once

#include <QElapsedTimer>

#include "platform/runtime/clock.h"

namespace tovani::platform {

// The clock of the running app: QTimer for waits, the system clocks for time.
class RealClock final : public Clock {
public:
    RealClock();

    Millis now() const override;
    QDateTime date() const override;
    std::unique_ptr<TimerHandle> schedule(Millis delay, std::function<void()> callback,
                                          bool repeating = false) override;

    // The process-wide real clock.
    static RealClock& shared();

private:
    QElapsedTimer elapsed_;
};

} // namespace tovani::platform
