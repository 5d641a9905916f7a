#pragma once

#include <QString>

namespace tovani::provider {

// An exclusive lock (flock) on a file: whoever holds it owns the host's tunnel
// network set-up. The kernel lets it go when the process ends, however it
// ends, so a held lock always means a live owner.
class NetworkOwnerLock {
public:
    explicit NetworkOwnerLock(QString path);
    ~NetworkOwnerLock();
    NetworkOwnerLock(const NetworkOwnerLock&) = delete;
    NetworkOwnerLock& operator=(const NetworkOwnerLock&) = delete;

    // Takes the lock without waiting; true when this object holds it now.
    bool tryLock();
    void unlock();
    bool isLocked() const { return fd_ >= 0; }

private:
    QString path_;
    int fd_ = -1;
};

} // namespace tovani::provider
