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
    const auto untrusted = [&](const QString& why) {
        return Record{
            Record::State::untrusted, {}, QStringLiteral("%1 %2").arg(recordPath(user), why)};
    };
    // Neither a link is followed nor a pipe waited on.
    platform::UniqueFd fd(::openat(fd_.get(), QFile::encodeName(name).constData(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return {};
        }
        return untrusted(errno == ELOOP ? QStringLiteral("is a symbolic link")
                                        : QStringLiteral("cannot be read: %1").arg(errorText()));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return untrusted(QStringLiteral("is no regular file"));
    }
    if (status.st_uid != user && status.st_uid != 0) {
        return untrusted(QStringLiteral("is not this user's: user %1 made it").arg(status.st_uid));
    }
    // Another name of the same file, or one others may write, may say anything.
    if (status.st_nlink != 1 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return untrusted(QStringLiteral("has other names or other writers"));
    }
    if (status.st_size > kLongestRecord) {
        return untrusted(QStringLiteral("is longer than any record"));
    }
    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        return untrusted(QStringLiteral("cannot be read"));
    }
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(file.read(kLongestRecord + 1), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return untrusted(QStringLiteral("is unreadable: it holds no JSON object"));
    }
    return {Record::State::trusted, document.object(), {}};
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

bool NetworkOwnerFolder::removeRecord(uid_t user) const {
    return removeEntry(recordName(user));
}

QString NetworkOwnerFolder::recordPath(uid_t user) const {
    return QStringLiteral("%1/%2").arg(path_, recordName(user));
}

std::optional<uid_t> NetworkOwnerFolder::recordUser(const QString& name) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("tunnel-network-([0-9]{1,10})\\.json")));
    const auto match = pattern.match(name);
    bool ok = false;
    const auto user = match.hasMatch() ? match.captured(1).toUInt(&ok) : 0;
    // "tunnel-network-01000.json" would pass for user 1000's record, and
    // removing by the standard name would take that user's real one.
    if (!ok || recordName(user) != name) {
        return std::nullopt;
    }
    return user;
}

namespace {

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

// Removes `name` in the open folder `parent`, a folder with what it holds; never follows a link.
bool removeIn(int parent, const QByteArray& name) {
    if (::unlinkat(parent, name.constData(), 0) == 0 || errno == ENOENT) {
        return true;
    }
    if (errno != EISDIR) {
        return false;
    }
    const platform::UniqueFd folder(::openat(
        parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (folder.get() < 0) {
        return false;
    }
    for (const auto& inner : namesIn(folder.get())) {
        removeIn(folder.get(), inner);
    }
    return ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
}

} // namespace

QStringList NetworkOwnerFolder::entries() const {
    QStringList names;
    for (const auto& name : namesIn(fd_.get())) {
        names.append(QFile::decodeName(name));
    }
    return names;
}

bool NetworkOwnerFolder::removeEntry(const QString& name) const {
    return removeIn(fd_.get(), QFile::encodeName(name));
}

} // namespace tovani::provider
