/*
 * Finds other processes of this program by walking /proc and keeps those that pass three tests:
 * same executable, same network namespace, and an flock on a folder. Identity is device and inode,
 * so differing paths to one file do not matter; only an executable replaced on disk is told by its
 * path. Processes may end while they are looked at, and a failed read then counts as no match. The
 * result is a snapshot that does not follow later changes.
 */
#include "provider/running_providers.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tovani::provider {

namespace {

// stat() follows links, so for /proc/42/exe or /proc/42/ns/net this is the identity of the program
// file or the namespace, not of the link.
std::optional<FileIdentity> identityAt(const QByteArray& path) {
    struct stat status {};
    if (::stat(path.constData(), &status) != 0) {
        return std::nullopt;
    }
    return FileIdentity{status.st_dev, status.st_ino};
}

QByteArray linkTarget(const QByteArray& path) {
    char target[4096];
    const auto length = ::readlink(path.constData(), target, sizeof target);
    return length > 0 ? QByteArray(target, length) : QByteArray();
}

// Whether the program of process folder `process` is this program: the same
// file, or this program's path as it was before an update replaced the file.
bool runsThisProgram(const QByteArray& process, const FileIdentity& self,
                     const QByteArray& selfPath) {
    const auto exe = process + "/exe";
    if (identityAt(exe) == self) {
        return true;
    }
    // The kernel adds " (deleted)" to the link of a running program whose file was unlinked: one
    // started from /opt/p before an update reads "/opt/p (deleted)".
    return !selfPath.isEmpty() && linkTarget(exe) == selfPath + " (deleted)";
}

// The locked file of an flock a descriptor's information lists, or nothing.
std::optional<QString> flockedFile(const QString& infoLine) {
    if (!infoLine.startsWith(QStringLiteral("lock:"))) {
        return std::nullopt;
    }
    // "lock:\t1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
    const auto fields = infoLine.mid(5).simplified().split(u' ');
    // In the line above, field 0 is "1:", 1 is "FLOCK", 4 the process and 5 the file; POSIX locks
    // differ in field 1.
    if (fields.size() < 6 || fields.at(1) != QStringLiteral("FLOCK")) {
        return std::nullopt;
    }
    return fields.at(5);
}

// Whether process folder `process` holds an flock on a folder (`folder`'s, when named).
bool holdsFolderLock(const QString& process, const std::optional<QString>& folder) {
    const QDir descriptors(process + QStringLiteral("/fdinfo"));
    for (const auto& entry : descriptors.entryList(QDir::Files)) {
        QFile info(descriptors.filePath(entry));
        if (!info.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const auto& line : QString::fromLatin1(info.readAll()).split(u'\n')) {
            const auto file = flockedFile(line);
            if (!file || (folder && *file != *folder)) {
                continue;
            }
            // The lock line does not tell a folder from a plain file. The entry's name is the
            // descriptor number, so the same name under fd leads to the open file itself.
            struct stat status {};
            const auto descriptor = QFile::encodeName(process + QStringLiteral("/fd/") + entry);
            if (::stat(descriptor.constData(), &status) == 0 && S_ISDIR(status.st_mode)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

RunningProviders RunningProviders::holdingOwnerLocks(std::optional<FileIdentity> folder) {
    RunningProviders found;
    const auto self = identityAt("/proc/self/exe");
    const auto network = identityAt("/proc/self/ns/net");
    if (!self || !network) {
        return found;
    }
    const auto selfPath = linkTarget("/proc/self/exe");
    const auto lockedFolder =
        folder ? std::optional<QString>(lockedFileField(*folder)) : std::nullopt;
    const auto own = qint64(::getpid());
    for (const auto& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const auto pid = name.toLongLong(&numeric);
        if (!numeric || pid <= 0 || pid == own) {
            continue;
        }
        const auto process = QStringLiteral("/proc/") + name;
        const auto processPath = QFile::encodeName(process);
        // The costliest test, which opens a file per descriptor, comes last. A namespace that
        // cannot be read gives nothing, which differs from `network` and drops the process.
        if (!runsThisProgram(processPath, *self, selfPath) ||
            identityAt(processPath + "/ns/net") != network ||
            !holdsFolderLock(process, lockedFolder)) {
            continue;
        }
        if (const auto user = userOf(pid)) {
            found.providers_.append({pid, *user});
        }
    }
    return found;
}

std::optional<uid_t> RunningProviders::userOf(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
    for (const auto& line : QString::fromLatin1(status.readAll()).split(u'\n')) {
        if (line.startsWith(QStringLiteral("Uid:"))) {
            bool ok = false;
            // For "Uid:\t1000\t0\t0\t0" this gives 1000: the tabs become single spaces and the
            // first field is the real user.
            const auto user = line.mid(4).simplified().section(u' ', 0, 0).toUInt(&ok);
            return ok ? std::optional<uid_t>(uid_t(user)) : std::nullopt;
        }
    }
    return std::nullopt;
}

// Must match the kernel's text exactly, as holdsFolderLock() compares strings: device numbers in
// hex with at least two digits, the inode in decimal, so 253, 1 and 1234 give "fd:01:1234".
QString RunningProviders::lockedFileField(const FileIdentity& file) {
    return QStringLiteral("%1:%2:%3")
        .arg(major(file.device), 2, 16, QLatin1Char('0'))
        .arg(minor(file.device), 2, 16, QLatin1Char('0'))
        .arg(quint64(file.inode));
}

bool RunningProviders::runFor(uid_t user) const {
    return std::any_of(providers_.begin(), providers_.end(),
                       [user](const Provider& provider) { return provider.user == user; });
}

QString RunningProviders::described(const Provider& provider) {
    return QStringLiteral("user %1 (provider process %2)").arg(provider.user).arg(provider.pid);
}

QString RunningProviders::described() const {
    QStringList each;
    for (const auto& provider : providers_) {
        each.append(described(provider));
    }
    return each.join(QStringLiteral(", "));
}

} // namespace tovani::provider
