#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <variant>

#include "platform/os/unique_fd.h"
#include "provider/running_providers.h"

namespace tovani::provider {

// The folder whose lock says which tunnel owns the host's set-up. Machine-wide
// (root's, group "tovani", mode 0750; made by the privileged install step) for
// every provider whose privilege reaches the host's network, so one tunnel of
// any user owns the set-up at a time; a user's private runtime folder for runs
// whose privilege covers a namespace of their own. Members may take the lock
// but add nothing: nothing in the folder decides anything.
//
// The folder is opened once and checked; the lock is an flock on the open
// folder itself (the kernel lets it go when the process ends, however it ends).
class NetworkOwnerFolder {
public:
    enum class Kind { machineWide, userPrivate };

    // The open folder at `path`, or why it cannot be used.
    static std::variant<NetworkOwnerFolder, QString> open(const QString& path, Kind kind);

    // Takes the owner lock, waiting up to `wait` for a holder to let it go;
    // true when this object holds it now. A folder the administrator replaced
    // meanwhile (its lock guards nothing any more) is opened again at its path.
    bool tryLock(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    void unlock();
    // The process that took the owner lock (as /proc/locks names it) and its
    // user. `confirmed`: one of its open descriptors was seen holding the
    // lock; else it may have let it go (a child of its holding the lock now),
    // and its pid may have passed to another process since. `gone`: no
    // process of that pid runs (pid 0: none is shown); what it handed the
    // lock to holds it.
    struct LockHolder {
        qint64 pid = 0;
        std::optional<uid_t> user;
        bool confirmed = false;
        bool gone = false;
    };
    std::optional<LockHolder> lockHolder() const;
    std::optional<FileIdentity> identity() const;

    // For root, when no running provider holds the lock: puts a fresh folder
    // of the same owner, group and mode in this one's place, locked before
    // anyone can open it, in one exchange within the parent folder (which must
    // be root's and writable by nobody else), and removes the old one, which
    // must be empty. Whatever holds the old lock then guards nothing. This
    // object holds the new folder, locked; nothing when done, else why not.
    std::optional<QString> replaceLocked();

    // The name of every entry of the folder, as the file system spells it.
    QList<QByteArray> entries() const;
    // Removes the entry `name`, a folder with all it holds, never following a
    // link and with a few descriptors however deep it goes; true when it is
    // gone, else lastError() says why.
    bool removeEntry(const QByteArray& name);
    const QString& lastError() const { return lastError_; }

private:
    NetworkOwnerFolder(platform::UniqueFd fd, QString path, Kind kind)
        : fd_(std::move(fd)), path_(std::move(path)), kind_(kind) {}

    // Whether the open folder is still the one at its path.
    bool isAtItsPath() const;

    platform::UniqueFd fd_;
    QString path_;
    Kind kind_;
    QString lastError_;
};

} // namespace tovani::provider
