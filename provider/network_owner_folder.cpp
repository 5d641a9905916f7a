#include "provider/network_owner_folder.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/netext/linux/provider_installation.h"
#include "platform/runtime/secure_random.h"

namespace tovani::provider {

namespace {

// A record names a few lines of set-up; anything longer is not one.
constexpr qsizetype kLongestRecord = 64 * 1024;

QString errorText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Why the open folder `fd` cannot hold the owner lock and records, or nothing when it can.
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
    // Root's, so nobody else can swap it; sticky, so no member replaces another's
    // record; not writable by others, so only the group may add any.
    if (status.st_uid != 0 || (status.st_mode & S_ISVTX) == 0 || (status.st_mode & S_IWOTH) != 0) {
        return QStringLiteral("%1 must be root's, sticky and not writable by others (mode 1770); "
                              "install the privileged part again with: %2")
            .arg(path, platform::ProviderInstallation::installCommand());
    }
    return std::nullopt;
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
    return NetworkOwnerFolder(path, std::move(fd));
}

bool NetworkOwnerFolder::tryLock() {
    return ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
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
    for (const auto& line : QString::fromLatin1(locks.readAll()).split(u'\n')) {
        const auto fields = line.simplified().split(u' ');
        if (fields.size() >= 6 && fields.at(1) == QStringLiteral("FLOCK") && fields.at(5) == file) {
            const auto pid = fields.at(4).toLongLong();
            if (pid <= 0) {
                return std::nullopt;
            }
            struct stat process {};
            const auto path = QStringLiteral("/proc/%1").arg(pid);
            LockHolder holder{pid, std::nullopt, false};
            if (::stat(QFile::encodeName(path).constData(), &process) == 0) {
                holder.user = process.st_uid;
            }
            // The pid that took a lock is shown even after it ended, while a
            // child of its holds the descriptor.
            if (DIR* descriptors = ::opendir(QFile::encodeName(path + QStringLiteral("/fd")))) {
                while (const auto* entry = ::readdir(descriptors)) {
                    struct stat open {};
                    if (::fstatat(::dirfd(descriptors), entry->d_name, &open, 0) == 0 &&
                        S_ISDIR(open.st_mode) && open.st_dev == status.st_dev &&
                        open.st_ino == status.st_ino) {
                        holder.confirmed = true;
                    }
                }
                ::closedir(descriptors);
                if (!holder.confirmed) {
                    return std::nullopt;
                }
            }
            return holder;
        }
    }
    return std::nullopt;
}

QString NetworkOwnerFolder::recordName(uid_t user) {
    return QStringLiteral("tunnel-network-%1.json").arg(user);
}

NetworkOwnerFolder::Record NetworkOwnerFolder::readRecord(uid_t user) const {
    const auto name = recordName(user);
    const int fd = ::openat(fd_.get(), QFile::encodeName(name).constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return {};
        }
        return {Record::State::untrusted,
                {},
                QStringLiteral("cannot read %1: %2").arg(name, errorText()),
                std::nullopt};
    }
    QFile file;
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (!regular || (status.st_uid != user && status.st_uid != 0) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (!file.isOpen()) {
            ::close(fd);
        }
        return {Record::State::untrusted,
                {},
                QStringLiteral("the record %1 is not this user's: user %2 made it")
                    .arg(recordPath(user))
                    .arg(status.st_uid),
                status.st_uid};
    }
    return {Record::State::trusted,
            QJsonDocument::fromJson(file.read(kLongestRecord)).object(),
            {},
            status.st_uid};
}

std::optional<QString> NetworkOwnerFolder::writeRecord(uid_t user,
                                                       const QJsonObject& content) const {
    const auto name = recordName(user);
    const auto data = QJsonDocument(content).toJson(QJsonDocument::Compact);
    // A name nobody can have made before: another member's file is never written.
    const auto staged = QStringLiteral(".%1.%2").arg(
        name, QString::fromLatin1(
                  platform::secureRandomBytes(8).value_or(QByteArray::number(::getpid())).toHex()));
    const auto stagedName = QFile::encodeName(staged);
    const int fd = ::openat(fd_.get(), stagedName.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return QStringLiteral("cannot record the network set-up in %1: %2").arg(path_, errorText());
    }
    const bool written = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    ::close(fd);
    if (!written || ::renameat(fd_.get(), stagedName.constData(), fd_.get(),
                               QFile::encodeName(name).constData()) != 0) {
        const auto reason = errorText();
        ::unlinkat(fd_.get(), stagedName.constData(), 0);
        return QStringLiteral("cannot record the network set-up in %1/%2: %3")
            .arg(path_, name, reason);
    }
    return std::nullopt;
}

void NetworkOwnerFolder::removeRecord(uid_t user) const {
    ::unlinkat(fd_.get(), QFile::encodeName(recordName(user)).constData(), 0);
}

QString NetworkOwnerFolder::recordPath(uid_t user) const {
    return QStringLiteral("%1/%2").arg(path_, recordName(user));
}

QList<uid_t> NetworkOwnerFolder::otherUsersWithRecords(uid_t user) const {
    QList<uid_t> users;
    for (const auto& file : recordFiles()) {
        // Only a user's own file speaks for that user; one planted under another's id means
        // nothing.
        if (file.user != user && file.fileOwner == file.user) {
            users.append(file.user);
        }
    }
    return users;
}

QList<NetworkOwnerFolder::RecordFile> NetworkOwnerFolder::recordFiles() const {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("tunnel-network-([0-9]{1,10})\\.json")));
    QList<RecordFile> files;
    const int listed = ::dup(fd_.get());
    DIR* folder = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!folder) {
        if (listed >= 0) {
            ::close(listed);
        }
        return files;
    }
    ::rewinddir(folder);
    while (const auto* entry = ::readdir(folder)) {
        const auto match = pattern.match(QFile::decodeName(entry->d_name));
        bool ok = false;
        const auto named = match.hasMatch() ? match.captured(1).toUInt(&ok) : 0;
        // "tunnel-network-01000.json" would pass for user 1000's record, and
        // removing by the standard name would take that user's real one.
        ok = ok && recordName(named) == QFile::decodeName(entry->d_name);
        struct stat status {};
        if (ok && ::fstatat(fd_.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode)) {
            files.append({named, status.st_uid});
        }
    }
    ::closedir(folder);
    return files;
}

} // namespace tovani::provider
