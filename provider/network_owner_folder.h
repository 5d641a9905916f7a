#pragma once

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QString>

#include <sys/types.h>

#include <optional>
#include <variant>

#include "platform/os/unique_fd.h"

namespace tovani::provider {

// The folder that holds the owner lock and the records of the host's tunnel
// set-up. Machine-wide (root's, sticky, group "tovani"; made by the privileged
// install step) for every provider whose privilege reaches the host's network,
// so one tunnel of any user owns the set-up at a time; a user's private runtime
// folder for runs whose privilege covers a namespace of their own.
//
// The folder is opened once and checked; the lock is an flock on the open
// folder itself (the kernel lets it go when the process ends, however it
// ends) and every record is read and written relative to it, so no path is
// checked and then used again. A user's record is named by the user's id and
// trusted only when that user (or root) owns it; the sticky folder keeps
// other users from replacing or removing it.
class NetworkOwnerFolder {
public:
    enum class Kind { machineWide, userPrivate };

    // The open folder at `path`, or why it cannot be used.
    static std::variant<NetworkOwnerFolder, QString> open(const QString& path, Kind kind);

    // Takes the owner lock without waiting; true when this object holds it now.
    bool tryLock();
    void unlock();
    // The process that took the owner lock (as /proc/locks names it) and its
    // user. `confirmed`: one of its open descriptors was seen to be this
    // folder; else it may have ended (a child of its holding the lock now) and
    // its pid may have passed to another process since.
    struct LockHolder {
        qint64 pid = 0;
        std::optional<uid_t> user;
        bool confirmed = false;
    };
    std::optional<LockHolder> lockHolder() const;

    // The record of `user`'s set-up, by its name in the folder.
    static QString recordName(uid_t user);

    struct Record {
        enum class State { absent, trusted, untrusted };
        State state = State::absent;
        QJsonObject content;
        // Why an untrusted record is not.
        QString problem;
    };
    // `user`'s record: trusted only when it is a regular file of that user's
    // (or root's) with no other name, that no one else may write, no longer
    // than a record, holding a JSON object. Never follows a link nor waits on a
    // pipe.
    Record readRecord(uid_t user) const;
    // Replaces `user`'s record in one step; nothing when done, else why not.
    std::optional<QString> writeRecord(uid_t user, const QJsonObject& content) const;
    // Removes what is under `user`'s record name; true when nothing is left there.
    bool removeRecord(uid_t user) const;
    // The name of every entry of the folder.
    QStringList entries() const;
    // The user whose record `name` is named as (exactly; "tunnel-network-01000.json" names nobody).
    static std::optional<uid_t> recordUser(const QString& name);
    // Removes the entry `name`, a folder with all it holds; true when it is gone.
    bool removeEntry(const QString& name) const;
    // The full path of `user`'s record, for messages.
    QString recordPath(uid_t user) const;

    const QString& path() const { return path_; }

private:
    NetworkOwnerFolder(QString path, platform::UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    QString path_;
    platform::UniqueFd fd_;
};

} // namespace tovani::provider
