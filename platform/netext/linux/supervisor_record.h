#pragma once

#include <QString>

namespace tovani::platform {

// What the on-demand supervisor tells the app through the user's private
// runtime folder, which no other user can write: whether a supervisor runs
// (it holds "supervisor.lock" while it does), and, per configuration, whether
// it gave up bringing the tunnel back ("<configuration>.gave-up", there from
// the give-up until the tunnel is up again, the rule goes off or a new
// supervisor begins).
class SupervisorRecord {
public:
    explicit SupervisorRecord(QString runtimeFolder);

    // The lock a running supervisor holds.
    QString lockPath() const;
    // A live process holds the lock.
    bool supervisorRuns() const;

    bool gaveUp(const QString& identifier) const;
    // Records or withdraws the give-up; false when the folder refused it.
    bool setGaveUp(const QString& identifier, bool gaveUp) const;

private:
    QString pathOf(const QString& identifier) const;

    QString folder_;
};

} // namespace tovani::platform
