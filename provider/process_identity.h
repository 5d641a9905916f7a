#pragma once

#include <QtGlobal>

#include <optional>

namespace tovani::provider {

// A process named so that a later process given the same pid is not taken for
// it: its pid and its start time (in clock ticks since boot, /proc/<pid>/stat).
struct ProcessIdentity {
    qint64 pid = 0;
    quint64 startTime = 0;

    bool operator==(const ProcessIdentity&) const = default;

    static ProcessIdentity current();
    // The running process that has `pid` now, or nothing when none has (a zombie has ended).
    static std::optional<ProcessIdentity> of(qint64 pid);
    // Whether this very process still runs.
    bool isAlive() const;
};

} // namespace tovani::provider
