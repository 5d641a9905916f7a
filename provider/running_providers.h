#pragma once

#include <QList>
#include <QString>

#include <sys/types.h>

#include <optional>

namespace tovani::provider {

// A file as the kernel knows it, whatever its path.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The processes of this very program (the same file as this process's own)
// in this network namespace that hold an owner lock: an flock on a folder.
// Each is a tunnel that runs or is being set up, or a moment's clean-up, of
// its user: a TUN device has no carrier until its engine attaches, so the
// kernel alone cannot tell such a set-up from an ended one. Only processes
// this one may look into are seen: every one for root, a user's own for
// others (a provider run with the file capability is root's to look into).
class RunningProviders {
public:
    struct Provider {
        qint64 pid = 0;
        uid_t user = 0;
    };

    // Every one but this process; with `folder`, only those holding its lock.
    static RunningProviders holdingOwnerLocks(std::optional<FileIdentity> folder = std::nullopt);
    // The real user of process `pid`, as the kernel shows it to anyone; nothing
    // when there is no such process.
    static std::optional<uid_t> userOf(qint64 pid);
    // How /proc/locks and a descriptor's information name `file`: "fd:01:1234".
    static QString lockedFileField(const FileIdentity& file);

    bool isEmpty() const { return providers_.isEmpty(); }
    const QList<Provider>& all() const { return providers_; }
    // Whether one of them is `user`'s.
    bool runFor(uid_t user) const;
    // For messages: "user 1000 (provider process 42)".
    static QString described(const Provider& provider);
    QString described() const;

private:
    QList<Provider> providers_;
};

} // namespace tovani::provider
