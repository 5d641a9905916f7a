/*
 * Runs the clean-up program through hooks and turns its exit into a shown leftover, a retry or
 * silence. request() marks a run as due and runIfDue() starts it; the exit may arrive on any
 * thread and is queued to ended() on the schedule's own thread. due_, running_, again_ and retry_
 * together hold the state: wanted, under way, wanted once more, and waiting.
 */
#include "platform/netext/linux/clean_up_schedule.h"

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/netext/linux/provider_installation.h"
#include "platform/netext/netext_log.h"
#include "platform/netext/wire/clean_up_exit.h"

namespace tovani::platform {

namespace {

// The exit of a run that never started; -1 is a signal's.
constexpr int kNotStarted = -2;

QString exitText(int exitStatus) {
    switch (exitStatus) {
    case kNotStarted:
        return QStringLiteral("could not be started");
    case -1:
        return QStringLiteral("was ended by a signal");
    default:
        return QStringLiteral("exited with %1").arg(exitStatus);
    }
}

// What a run's exit says stays, when it tells.
std::optional<TunnelLeftover> leftoverOf(int exitStatus) {
    // Exits that say nothing about a leftover, such as -1 for a signal or -2 for a run that never
    // started, match no case and give nullopt.
    switch (CleanUpExit(exitStatus)) {
    case CleanUpExit::leftForUser:
        return TunnelLeftover{
            QStringLiteral("the clean-up left part of the ended tunnel's network set-up"),
            TunnelLeftover::Remedy::reconnect,
            {}};
    case CleanUpExit::leftForAdministrator:
        return TunnelLeftover{QStringLiteral("only the administrator's clean-up can remove what "
                                             "the ended tunnel left of the network set-up"),
                              TunnelLeftover::Remedy::administrator,
                              ProviderInstallation::administratorCleanUpCommand()};
    case CleanUpExit::nothingLeft:
    case CleanUpExit::usage:
        break;
    }
    return std::nullopt;
}

} // namespace

// Shared with the exit callback, which can outlive the schedule. The mutex keeps the target from
// being destroyed between the null check and the posting of the event.
struct CleanUpSchedule::Relay {
    QMutex mutex;
    CleanUpSchedule* target = nullptr;
};

CleanUpSchedule::CleanUpSchedule(Clock& clock, Hooks hooks, QObject* parent)
    : QObject(parent), clock_(clock), hooks_(std::move(hooks)), relay_(std::make_shared<Relay>()) {
    relay_->target = this;
}

CleanUpSchedule::~CleanUpSchedule() {
    const QMutexLocker lock(&relay_->mutex);
    relay_->target = nullptr;
}

void CleanUpSchedule::request() {
    due_ = true;
    retry_.reset();
    if (running_) {
        again_ = true;
    }
}

void CleanUpSchedule::runIfDue() {
    if (!due_ || running_ || retry_) {
        return;
    }
    const auto started = hooks_.start([relay = relay_](int exitStatus) {
        const QMutexLocker lock(&relay->mutex);
        if (relay->target) {
            QMetaObject::invokeMethod(
                relay->target, [target = relay->target, exitStatus] { target->ended(exitStatus); },
                Qt::QueuedConnection);
        }
    });
    // due_ is still set here, so a later runIfDue() tries again without a new request.
    if (started == Start::unavailable) {
        return;
    }
    due_ = false;
    running_ = true;
    // Reported through the event loop like a real exit, so ended() does not run inside the caller;
    // running_ holds back other starts until then.
    if (started == Start::failed) {
        QMetaObject::invokeMethod(
            this, [this] { ended(kNotStarted); }, Qt::QueuedConnection);
    }
}

// A run under way is not stopped and its exit still reaches ended(); only the runs that would
// follow it are dropped.
void CleanUpSchedule::forget() {
    due_ = false;
    again_ = false;
    retry_.reset();
    delay_ = firstRetry;
}

void CleanUpSchedule::ended(int exitStatus) {
    running_ = false;
    // A run asked for after this one started has the last word.
    const bool again = std::exchange(again_, false);
    if (exitStatus == int(CleanUpExit::nothingLeft)) {
        delay_ = firstRetry;
        // With another run to come, the leftover shown stays until that run has told its result.
        if (!again) {
            hooks_.show(std::nullopt);
        }
    } else {
        const bool retries = hooks_.retries();
        logFailure(exitStatus, retries && !again);
        // Shown only where nothing else removes it: a provider that runs
        // removed it as it started, and the kill switch keeps the filter on purpose.
        if (retries) {
            // An exit that explains nothing gets a general text, but it does not replace an
            // administrator remedy already shown, whose command would be lost.
            if (auto told = leftoverOf(exitStatus)) {
                hooks_.show(std::move(told));
            } else if (const auto shown = hooks_.shown();
                       !shown || shown->remedy == TunnelLeftover::Remedy::reconnect) {
                hooks_.show(TunnelLeftover{
                    QStringLiteral("the clean-up of the ended tunnel's network set-up failed"),
                    TunnelLeftover::Remedy::reconnect,
                    {}});
            }
        }
        if (retries && !again) {
            due_ = true;
            // Failures in a row wait 2, 4, 8, 16 and then 30 s: doubling 16 gives 32, which is cut
            // to the limit. logFailure() ran before the doubling, so it names the wait used here.
            const auto delay = delay_;
            delay_ = std::min(delay_ * 2, longestRetry);
            retry_ = clock_.schedule(delay, [this] {
                // runIfDue() returns while retry_ is set, so it must be cleared first. If retries
                // are no longer wanted, due_ stays set for the next event.
                retry_.reset();
                if (hooks_.retries()) {
                    runIfDue();
                }
            });
        }
    }
    if (again) {
        runIfDue();
    }
}

void CleanUpSchedule::logFailure(int exitStatus, bool retry) const {
    qCWarning(lcNetext).noquote()
        << QStringLiteral("removing what the ended tunnel left of the network set-up failed: "
                          "the clean-up %1; the reason is in the provider's log (%2)%3")
               .arg(exitText(exitStatus), hooks_.logPlace(),
                    retry
                        ? QStringLiteral("; trying again in %1 s")
                              .arg(std::chrono::duration_cast<std::chrono::seconds>(delay_).count())
                        : QString());
}

} // namespace tovani::platform
