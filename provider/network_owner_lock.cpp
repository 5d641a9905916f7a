/*
 * Holds an flock through an open descriptor, where fd_ is -1 while unlocked; unlocking closes the
 * descriptor and leaves the file in place.
 */
#include "provider/network_owner_lock.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tovani::provider {

NetworkOwnerLock::NetworkOwnerLock(QString path) : path_(std::move(path)) {}

NetworkOwnerLock::~NetworkOwnerLock() {
    unlock();
}

bool NetworkOwnerLock::tryLock() {
    // Opening the file again would conflict with this object's own lock, since flock belongs to
    // the open file description.
    if (fd_ >= 0) {
        return true;
    }
    // Close-on-exec: the engine and other children never hold it on.
    const int fd = ::open(QFile::encodeName(path_).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void NetworkOwnerLock::unlock() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace tovani::provider
