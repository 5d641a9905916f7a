#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "platform/netext/tunnel_leftover.h"
#include "platform/runtime/clock.h"

namespace tovani::platform {

// When the provider program's clean-up runs for one configuration, and what
// its outcome shows. One runs at a time: a request while one runs asks for one
// more run after it, and requests that come before a run starts make one run.
// The run's exit (CleanUpExit) decides: nothing left takes away any leftover
// shown, whoever removed it; something left is shown with its remedy and,
// while nothing else removes it, tried again after 2 s, doubling up to 30 s,
// until a run finds it gone. A run that could not start, or ended otherwise,
// counts as something left the user can clear. Main thread only.
class CleanUpSchedule final : public QObject {
    Q_OBJECT
public:
    enum class Start {
        started,
        // Nothing ran; it counts as a failed run.
        failed,
        // There is no program to run now: the request waits for the next event.
        unavailable,
    };

    struct Hooks {
        // Starts one run and hands `ended` its exit status (-1: a signal
        // ended it), from any thread, once it ends.
        std::function<Start(std::function<void(int exitStatus)> ended)> start;
        // Whether nothing else removes what stays now (no provider runs and the
        // kill switch is off): only then is it shown and tried again.
        std::function<bool()> retries;
        // The leftover shown now, and the change of it.
        std::function<std::optional<TunnelLeftover>()> shown;
        std::function<void(std::optional<TunnelLeftover>)> show;
        // Where the reason of a failed run can be read.
        std::function<QString()> logPlace;
    };

    static constexpr Millis firstRetry{2000};
    static constexpr Millis longestRetry{30000};

    CleanUpSchedule(Clock& clock, Hooks hooks, QObject* parent = nullptr);
    ~CleanUpSchedule() override;

    // Asks for a run after every event so far: the next one to start, or one
    // more after the one running. Ends a wait to try again.
    void request();
    // Starts the run asked for, unless one runs or waits to be tried again.
    void runIfDue();
    // A provider answers or starts: what earlier tunnels left is its start's
    // to remove, so nothing more is asked for or tried again.
    void forget();

    bool isRunning() const { return running_; }

private:
    void ended(int exitStatus);
    // Leaves a log line for a run that did not end with nothing left.
    void logFailure(int exitStatus, bool retry) const;

    struct Relay;
    Clock& clock_;
    Hooks hooks_;
    std::shared_ptr<Relay> relay_;
    // True at first, for what an earlier run of the app left.
    bool due_ = true;
    bool running_ = false;
    bool again_ = false;
    Millis delay_ = firstRetry;
    std::unique_ptr<TimerHandle> retry_;
};

} // namespace tovani::platform
