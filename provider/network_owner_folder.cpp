#include "provider/network_owner_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/netext/linux/provider_installation.h"
#include "provider/provider_log.h"

namespace tovani::provider {

namespace {

// A clean-up of an earlier version's leftovers gives up after this many
// removals, so a folder its owner keeps filling cannot hold it forever.
constexpr int kMostRemovals = 1000000;
// A lock taken on a folder replaced meanwhile is tried again on the folder at
// the path this many times at most.
constexpr int kMostReplacements = 10;

QString errorText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Why the open folder `fd` cannot hold the owner lock, or nothing when it can.
std::optional<QString> folderProblem(int fd, const QString& path, NetworkOwnerFolder::Kind kind) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return QStringLiteral("%1 is not a folder").arg(path);
    }
    if (kind == NetworkOwnerFolder::Kind::userPrivate) {
        if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
            return QStringLiteral("%1 is not this user's private folder").arg(path);
        }
        return std::nullopt;
    }
    // Root's and writable by nobody else: members take the lock and add nothing.
    if (status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return QStringLiteral("%1 must be root's and writable by nobody else (mode 0750); "
                              "install the privileged part again with: %2")
            .arg(path, platform::ProviderInstallation::installCommand());
    }
    return std::nullopt;
}

// The names in the open folder `fd`, but "." and "..".
QList<QByteArray> namesIn(int fd) {
    QList<QByteArray> names;
    const int listed = ::dup(fd);
    DIR* folder = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!folder) {
        if (listed >= 0) {
            ::close(listed);
        }
        return names;
    }
    ::rewinddir(folder);
    while (const auto* entry = ::readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") {
            names.append(name);
        }
    }
    ::closedir(folder);
    return names;
}

std::optional<FileIdentity> identityOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

platform::UniqueFd openFolderIn(int parent, const char* name) {
    return platform::UniqueFd(
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

} // namespace

std::variant<NetworkOwnerFolder, QString> NetworkOwnerFolder::open(const QString& path, Kind kind) {
    platform::UniqueFd fd(::open(QFile::encodeName(path).constData(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const bool missing = errno == ENOENT;
        const auto reason = errorText();
        if (kind == Kind::machineWide && missing) {
            return QStringLiteral("the machine-wide tunnel folder %1 is missing; install the "
                                  "privileged part again with: %2")
                .arg(path, platform::ProviderInstallation::installCommand());
        }
        return QStringLiteral("cannot open %1: %2").arg(path, reason);
    }
    if (auto problem = folderProblem(fd.get(), path, kind)) {
        return *problem;
    }
    return NetworkOwnerFolder(std::move(fd), path, kind);
}

bool NetworkOwnerFolder::tryLock(std::chrono::milliseconds wait) {
    constexpr auto kPoll = std::chrono::milliseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int replacements = 0;
    for (;;) {
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
            if (isAtItsPath()) {
                return true;
            }
            // The administrator put a fresh folder in its place: this lock guards nothing.
            ::flock(fd_.get(), LOCK_UN);
            auto opened = open(path_, kind_);
            if (auto* problem = std::get_if<QString>(&opened)) {
                lastError_ = *problem;
                return false;
            }
            if (++replacements > kMostReplacements) {
                lastError_ = QStringLiteral("%1 keeps being replaced").arg(path_);
                return false;
            }
            fd_ = std::move(std::get<NetworkOwnerFolder>(opened).fd_);
            continue;
        }
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

bool NetworkOwnerFolder::isAtItsPath() const {
    struct stat open {};
    struct stat named {};
    return ::fstat(fd_.get(), &open) == 0 &&
           ::lstat(QFile::encodeName(path_).constData(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

std::optional<FileIdentity> NetworkOwnerFolder::identity() const {
    return identityOf(fd_.get());
}

std::optional<QString> NetworkOwnerFolder::replaceLocked() {
    const QFileInfo place(path_);
    const auto parentPath = place.absolutePath();
    const auto name = QFile::encodeName(place.fileName());
    const platform::UniqueFd parent(::open(QFile::encodeName(parentPath).constData(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat folder {};
    struct stat named {};
    struct stat around {};
    if (parent.get() < 0 || ::fstat(parent.get(), &around) != 0) {
        return QStringLiteral("cannot open %1: %2").arg(parentPath, errorText());
    }
    // What is made here is made where no member can add, move or replace anything.
    if (around.st_uid != 0 || (around.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return QStringLiteral("%1 is not root's alone").arg(parentPath);
    }
    if (::fstat(fd_.get(), &folder) != 0 ||
        ::fstatat(parent.get(), name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        folder.st_dev != named.st_dev || folder.st_ino != named.st_ino) {
        return QStringLiteral("%1 is no longer the folder that was opened").arg(path_);
    }
    QByteArray fresh;
    while (fresh.isEmpty()) {
        const auto candidate =
            '.' + name + ".new-" + QByteArray::number(QRandomGenerator::system()->generate(), 16);
        if (::mkdirat(parent.get(), candidate.constData(), 0700) == 0) {
            fresh = candidate;
        } else if (errno != EEXIST) {
            return QStringLiteral("cannot make a folder in %1: %2").arg(parentPath, errorText());
        }
    }
    auto made = openFolderIn(parent.get(), fresh.constData());
    // Its owner, group and mode before its lock, and its lock before anyone can open it.
    if (made.get() < 0 || ::fchown(made.get(), folder.st_uid, folder.st_gid) != 0 ||
        ::fchmod(made.get(), folder.st_mode & 07777) != 0 ||
        ::flock(made.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::renameat2(parent.get(), fresh.constData(), parent.get(), name.constData(),
                    RENAME_EXCHANGE) != 0) {
        const auto why = errorText();
        ::unlinkat(parent.get(), fresh.constData(), AT_REMOVEDIR);
        return QStringLiteral("cannot put a fresh folder in the place of %1: %2").arg(path_, why);
    }
    // The old folder has the fresh name now.
    fd_ = std::move(made);
    if (::unlinkat(parent.get(), fresh.constData(), AT_REMOVEDIR) != 0) {
        const auto why = errorText();
        qCWarning(lcProvider).noquote()
            << QStringLiteral("the old folder, now %1/%2, cannot be removed: %3")
                   .arg(parentPath, QFile::decodeName(fresh), why);
    }
    return std::nullopt;
}

void NetworkOwnerFolder::unlock() {
    ::flock(fd_.get(), LOCK_UN);
}

std::optional<NetworkOwnerFolder::LockHolder> NetworkOwnerFolder::lockHolder() const {
    const auto folder = identity();
    QFile locks(QStringLiteral("/proc/locks"));
    if (!folder || !locks.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the device in hex.
    const auto file = RunningProviders::lockedFileField(*folder);
    // The pid of a lock on this folder: 0 where it is not shown (a process of
    // another process namespace, or one that ended, seen from a namespace below).
    const auto heldLock = [&](const QString& line) -> std::optional<qint64> {
        const auto fields = line.simplified().split(u' ');
        if (fields.size() < 6 || fields.at(1) != QStringLiteral("FLOCK") || fields.at(5) != file) {
            return std::nullopt;
        }
        return std::max<qint64>(fields.at(4).toLongLong(), 0);
    };
    for (const auto& line : QString::fromLatin1(locks.readAll()).split(u'\n')) {
        const auto pid = heldLock(line);
        if (!pid) {
            continue;
        }
        if (*pid == 0) {
            return LockHolder{0, std::nullopt, false, true};
        }
        const auto path = QStringLiteral("/proc/%1").arg(*pid);
        // The real user, which anyone may read, also of a process run with a capability.
        const auto user = RunningProviders::userOf(*pid);
        LockHolder holder{*pid, user, false, !user};
        // The pid that took a lock is shown even after it ended or closed its
        // descriptor, while a child of its holds the lock: only a descriptor
        // whose information lists the lock shows that this process holds it.
        const auto descriptors = path + QStringLiteral("/fdinfo");
        for (const auto& entry : QDir(descriptors).entryList(QDir::Files)) {
            QFile info(descriptors + u'/' + entry);
            if (!info.open(QIODevice::ReadOnly)) {
                continue;
            }
            for (const auto& infoLine : QString::fromLatin1(info.readAll()).split(u'\n')) {
                if (infoLine.startsWith(QStringLiteral("lock:")) &&
                    heldLock(infoLine.mid(5).trimmed())) {
                    holder.confirmed = true;
                }
            }
        }
        return holder;
    }
    return std::nullopt;
}

QList<QByteArray> NetworkOwnerFolder::entries() const {
    return namesIn(fd_.get());
}

bool NetworkOwnerFolder::removeEntry(const QByteArray& name) {
    const auto fail = [this](const QString& why) {
        lastError_ = why;
        return false;
    };
    if (::unlinkat(fd_.get(), name.constData(), 0) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno != EISDIR) {
        return fail(errorText());
    }
    // Down by name and back up by "..", one folder open at a time; each step
    // up must reach the folder it came from, so nothing moved away during the
    // walk takes the removal outside this folder.
    auto current = openFolderIn(fd_.get(), name.constData());
    if (current.get() < 0) {
        return fail(errorText());
    }
    // Each folder entered, with the folder it was entered from.
    QList<std::pair<QByteArray, FileIdentity>> walked;
    int removals = 0;
    while (true) {
        std::optional<QByteArray> folder;
        for (const auto& inner : namesIn(current.get())) {
            if (++removals > kMostRemovals) {
                return fail(QStringLiteral("it keeps growing while it is removed"));
            }
            if (::unlinkat(current.get(), inner.constData(), 0) == 0 || errno == ENOENT) {
                continue;
            }
            if (errno != EISDIR) {
                return fail(errorText());
            }
            folder = inner;
            break;
        }
        if (folder) {
            auto below = openFolderIn(current.get(), folder->constData());
            const auto here = identityOf(current.get());
            if (below.get() < 0 || !here) {
                return fail(errorText());
            }
            walked.append({*folder, *here});
            current = std::move(below);
            continue;
        }
        if (walked.isEmpty()) {
            if (::unlinkat(fd_.get(), name.constData(), AT_REMOVEDIR) != 0) {
                return fail(errorText());
            }
            return true;
        }
        auto up = openFolderIn(current.get(), "..");
        const auto [emptied, parent] = walked.takeLast();
        if (up.get() < 0 || identityOf(up.get()) != parent) {
            return fail(QStringLiteral("a folder in it was moved while it was removed"));
        }
        if (::unlinkat(up.get(), emptied.constData(), AT_REMOVEDIR) != 0) {
            return fail(errorText());
        }
        current = std::move(up);
    }
}

} // namespace tovani::provider
