/*
 * Simulates time as a millisecond counter, with timers in a map ordered by deadline and then by a
 * rising number. Scheduling adds an entry and returns a handle whose destruction removes it; both
 * ways of advancing go through fireDue, which steps the counter to each deadline and runs the
 * callback there. Handles refer weakly to the shared state, so they may outlive the clock.
 */
#include "platform/testing/virtual_clock.h"

namespace tovani::platform {

namespace {

template <typename State> class VirtualTimerHandle final : public TimerHandle {
public:
    VirtualTimerHandle(std::weak_ptr<State> state, quint64 id)
        : state_(std::move(state)), id_(id) {}
    ~VirtualTimerHandle() override {
        if (auto state = state_.lock()) {
            // Searches by the entry's id, because a repeating timer gets a new key number at each
            // firing.
            std::erase_if(state->timers,
                          [this](const auto& item) { return item.second.id == id_; });
        }
    }

private:
    std::weak_ptr<State> state_;
    quint64 id_;
};

} // namespace

VirtualClock::VirtualClock(QDateTime start) : state_(std::make_shared<State>()) {
    state_->wallOffsetMs = start.toMSecsSinceEpoch();
}

VirtualClock::~VirtualClock() = default;

Millis VirtualClock::now() const {
    return state_->now;
}

QDateTime VirtualClock::date() const {
    return QDateTime::fromMSecsSinceEpoch(state_->wallOffsetMs + state_->now.count(), Qt::UTC);
}

void VirtualClock::setDate(const QDateTime& date) {
    // With now at 90 000 ms, the offset becomes the date minus 90 000, so date() returns exactly
    // this date and moves on from it.
    state_->wallOffsetMs = date.toMSecsSinceEpoch() - state_->now.count();
}

std::unique_ptr<TimerHandle> VirtualClock::schedule(Millis delay, std::function<void()> callback,
                                                    bool repeating) {
    const auto id = state_->nextId++;
    // A repeating interval of 0 would keep fireDue at one deadline for ever. A single timer may
    // have 0, and negative delays are raised to it.
    const auto interval = std::max(delay, Millis(repeating ? 1 : 0));
    state_->timers.emplace(std::pair{state_->now + interval, id},
                           Entry{id, interval, repeating,
                                 std::make_shared<std::function<void()>>(std::move(callback))});
    return std::make_unique<VirtualTimerHandle<State>>(state_, id);
}

void VirtualClock::fireDue(Millis until) {
    // Keeps the state alive if a callback destroys the clock.
    auto state = state_;
    // The first timer is looked up afresh each time round, so timers that a callback adds or
    // cancels are taken into account.
    while (!state->timers.empty() && state->timers.begin()->first.first <= until) {
        auto node = state->timers.extract(state->timers.begin());
        Entry entry = node.mapped();
        state->now = node.key().first;
        if (entry.repeating) {
            // Keep the id so the handle can still cancel it from inside the callback.
            state->timers.emplace(std::pair{state->now + entry.interval, state->nextId++}, entry);
        }
        auto callback = entry.callback;
        (*callback)();
    }
    // A callback may itself have advanced the clock beyond until; time must not go back.
    state->now = std::max(state->now, until);
}

void VirtualClock::advance(Millis duration) {
    fireDue(state_->now + duration);
}

bool VirtualClock::advanceToNextTimer() {
    if (state_->timers.empty()) {
        return false;
    }
    fireDue(state_->timers.begin()->first.first);
    return true;
}

int VirtualClock::pendingTimers() const {
    return int(state_->timers.size());
}

} // namespace tovani::platform
