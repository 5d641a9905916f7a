#include "provider/network_owner_folder.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <cstring>

#include "platform/netext/linux/provider_installation.h"

namespace tovani::provider {

namespace {

// A clean-up of an earlier version's leftovers gives up after this many
// removals, so a folder its owner keeps filling cannot hold it forever.
constexpr int kMostRemovals = 1000000;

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

struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::nullopt;
    }
    return Identity{status.st_dev, status.st_ino};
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
    return NetworkOwnerFolder(std::move(fd));
}

bool NetworkOwnerFolder::tryLock(std::chrono::milliseconds wait) {
    constexpr auto kPoll = std::chrono::milliseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

void NetworkOwnerFolder::unlock() {
    ::flock(fd_.get(), LOCK_UN);
}

std::optional<NetworkOwnerFolder::LockHolder> NetworkOwnerFolder::lockHolder() const {
    struct stat status {};
    QFile locks(QStringLiteral("/proc/locks"));
    if (::fstat(fd_.get(), &status) != 0 || !locks.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the device in hex.
    const auto file = QStringLiteral("%1:%2:%3")
                          .arg(major(status.st_dev), 2, 16, QLatin1Char('0'))
                          .arg(minor(status.st_dev), 2, 16, QLatin1Char('0'))
                          .arg(quint64(status.st_ino));
    const auto heldLock = [&](const QString& line) {
        const auto fields = line.simplified().split(u' ');
        return fields.size() >= 6 && fields.at(1) == QStringLiteral("FLOCK") && fields.at(5) == file
                   ? fields.at(4).toLongLong()
                   : 0;
    };
    for (const auto& line : QString::fromLatin1(locks.readAll()).split(u'\n')) {
        const auto pid = heldLock(line);
        if (pid <= 0) {
            continue;
        }
        struct stat process {};
        const auto path = QStringLiteral("/proc/%1").arg(pid);
        LockHolder holder{pid, std::nullopt, false};
        if (::stat(QFile::encodeName(path).constData(), &process) == 0) {
            holder.user = process.st_uid;
        }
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
                    heldLock(infoLine.mid(5).trimmed()) > 0) {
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
    QList<std::pair<QByteArray, Identity>> walked;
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
