/*
 * Implements the clock on Qt: a started QElapsedTimer gives monotonic time, and each scheduled
 * callback gets a QTimer that its handle controls. A timer fires through the event loop of the
 * thread that called schedule(), so that thread must run one.
 */
#include <QPointer>
#include <QTimer>

#include "platform/runtime/real_clock.h"

namespace tovani::platform {

namespace {

class QTimerHandle final : public TimerHandle {
public:
    QTimerHandle(Millis delay, std::function<void()> callback, bool repeating)
        : timer_(new QTimer) {
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setSingleShot(!repeating);
        QObject::connect(timer_, &QTimer::timeout, timer_, [callback = std::move(callback)] {
            // The callback may destroy this handle; the copy keeps it alive.
            auto run = callback;
            run();
        });
        timer_->start(delay);
    }

    ~QTimerHandle() override {
        if (timer_) {
            // The handle may be destroyed inside the timer's own timeout signal, so the timer is
            // stopped now and deleted once control is back in the event loop.
            timer_->stop();
            timer_->deleteLater();
        }
    }

private:
    QPointer<QTimer> timer_;
};

} // namespace

RealClock::RealClock() {
    elapsed_.start();
}

Millis RealClock::now() const {
    return Millis(elapsed_.elapsed());
}

QDateTime RealClock::date() const {
    return QDateTime::currentDateTimeUtc();
}

std::unique_ptr<TimerHandle> RealClock::schedule(Millis delay, std::function<void()> callback,
                                                 bool repeating) {
    return std::make_unique<QTimerHandle>(delay, std::move(callback), repeating);
}

RealClock& RealClock::shared() {
    static RealClock clock;
    return clock;
}

} // namespace tovani::platform
