/*
 * Walks a path from "/" down, one name at a time, examining each folder through the descriptor
 * just opened and opening the next name relative to it. A check and the step after it thus concern
 * the same object, even if a name is replaced in between. open() gives either a TrustedFile
 * holding the last descriptor or a sentence saying why not; reading and executing then use that
 * descriptor, not the path.
 */
#include "platform/netext/linux/trusted_file.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovani::platform {

namespace {

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why the open entry `fd`, reached as `shown`, is not trusted, or nothing.
std::optional<QString> untrusted(int fd, const QString& shown, bool folder,
                                 std::optional<uid_t> owner) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return QStringLiteral("%1 cannot be examined: %2").arg(shown, systemError(errno));
    }
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
        return QStringLiteral("%1 is not a %2")
            .arg(shown, folder ? QStringLiteral("folder") : QStringLiteral("regular file"));
    }
    // Without `owner` uid 0 alone passes; with owner 1000, uids 0 and 1000 pass and 1001 is
    // refused.
    if (info.st_uid != 0 && (!owner || info.st_uid != *owner)) {
        return QStringLiteral("%1 does not belong to root").arg(shown);
    }
    // Mode 0755 passes; 0775 keeps the group's write bit (0020) and fails, and so does a sticky
    // 1777 folder.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return QStringLiteral("%1 is writable by other users").arg(shown);
    }
    return std::nullopt;
}

} // namespace

std::variant<TrustedFile, QString> TrustedFile::open(const QString& path, Kind kind,
                                                     std::optional<uid_t> owner) {
    if (!path.startsWith(QLatin1Char('/'))) {
        return QStringLiteral("%1 is not an absolute path").arg(path);
    }
    // "/usr//bin/xray" gives usr, bin and xray; "/" alone gives no name and is refused.
    QStringList names = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (names.isEmpty() || names.contains(QStringLiteral(".")) ||
        names.contains(QStringLiteral(".."))) {
        return QStringLiteral("%1 does not name a file plainly").arg(path);
    }
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return QStringLiteral("/ cannot be opened: %1").arg(systemError(errno));
    }
    if (auto reason = untrusted(folder.get(), QStringLiteral("/"), true, owner)) {
        return *reason;
    }
    QString reached;
    const auto last = names.takeLast();
    for (const auto& name : names) {
        reached += QLatin1Char('/') + name;
        // A link on the way is refused, never followed.
        const int next = ::openat(folder.get(), QFile::encodeName(name).constData(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return errno == ENOTDIR || errno == ELOOP
                       ? QStringLiteral("%1 is not a folder (a link is not followed)").arg(reached)
                       : QStringLiteral("%1 cannot be opened: %2").arg(reached, systemError(errno));
        }
        folder.reset(next);
        // The next lookup starts in this folder, so it must pass before the loop goes on.
        if (auto reason = untrusted(folder.get(), reached, true, owner)) {
            return *reason;
        }
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which untrusted() can
    // refuse only once it is open; O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd file(::openat(folder.get(), QFile::encodeName(last).constData(),
                           O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) {
        return errno == ELOOP
                   ? QStringLiteral("%1 is a link, which is not followed").arg(path)
                   : QStringLiteral("%1 cannot be opened: %2").arg(path, systemError(errno));
    }
    if (auto reason = untrusted(file.get(), path, false, owner)) {
        return *reason;
    }
    struct stat info {};
    // One execute bit of the three is enough: 0750 passes, 0640 does not.
    if (kind == Kind::program &&
        (::fstat(file.get(), &info) != 0 || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)) {
        return QStringLiteral("%1 is not a program").arg(path);
    }
    return TrustedFile(path, std::move(file));
}

std::optional<QByteArray> TrustedFile::read(qsizetype limit) const {
    // The extra byte reveals a file that is too long: with a limit of 4096, a file of 5000 bytes
    // fills 4097 and is refused, while one of exactly 4096 passes.
    QByteArray content(limit + 1, Qt::Uninitialized);
    const auto filled = fill(content);
    if (filled < 0 || filled > limit) {
        return std::nullopt;
    }
    content.truncate(filled);
    return content;
}

QByteArray TrustedFile::head(qsizetype count) const {
    QByteArray content(count, Qt::Uninitialized);
    // A failed read (-1) becomes an empty array here.
    content.truncate(std::max<qsizetype>(0, fill(content)));
    return content;
}

qsizetype TrustedFile::fill(QByteArray& buffer) const {
    qsizetype filled = 0;
    while (filled < buffer.size()) {
        // pread() may give fewer bytes than asked, so each round goes on at `filled` until the
        // buffer is full or the file ends.
        const auto got = ::pread(fd_.get(), buffer.data() + filled, size_t(buffer.size() - filled),
                                 off_t(filled));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        filled += got;
    }
    return filled;
}

// The descriptor is close-on-exec, so a compiled program starts without inheriting it. A script
// fails with ENOENT in that state, and only then is the flag cleared for a second attempt.
void TrustedFile::execute(char* const argv[], char* const envp[]) const noexcept {
    ::fexecve(fd_.get(), argv, envp);
    // A script's interpreter reads it through /dev/fd, so the descriptor must
    // stay open across the exec; it still names the checked file.
    if (errno == ENOENT && ::fcntl(fd_.get(), F_SETFD, 0) == 0) {
        ::fexecve(fd_.get(), argv, envp);
    }
}

} // namespace tovani::platform
