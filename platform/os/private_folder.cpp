/*
 * Decides whether a path is a real folder of the effective user, closed to group and others; one
 * function repairs what it can, the other only reports. Both read the path's state with lstat()
 * and share ownFolder() for type and owner, then treat the permission bits in their own way.
 */
#include "platform/os/private_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace tovani::platform {

namespace {

bool fail(QString* error, const QString& reason) {
    if (error) {
        *error = reason;
    }
    return false;
}

// Checks that `info` is a real folder of the current user.
bool ownFolder(const QString& path, const struct stat& info, QString* error) {
    if (!S_ISDIR(info.st_mode)) {
        return fail(error, QStringLiteral("%1 is not a folder").arg(path));
    }
    if (info.st_uid != ::geteuid()) {
        return fail(error, QStringLiteral("%1 belongs to another user").arg(path));
    }
    return true;
}

} // namespace

bool ensurePrivateFolder(const QString& path, QString* error) {
    if (path.isEmpty()) {
        return fail(error, QStringLiteral("no folder was given"));
    }
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // lstat() does not follow a link, so a link to a folder fails the folder check below.
    if (::lstat(native.constData(), &info) != 0) {
        const auto parent = QFileInfo(path).absolutePath();
        // Missing parents get default permissions; only the last folder is made with 0700. The
        // second lstat() fills `info` for the checks that follow.
        if (!QDir().mkpath(parent) || ::mkdir(native.constData(), 0700) != 0 ||
            ::lstat(native.constData(), &info) != 0) {
            return fail(error, QStringLiteral("cannot create the folder %1").arg(path));
        }
    }
    if (!ownFolder(path, info, error)) {
        return false;
    }
    // 0755 & 0077 is 0055, so such a folder is cut to 0700; 0700 gives 0 and needs no call.
    if ((info.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        return fail(error, QStringLiteral("cannot restrict the permissions of %1").arg(path));
    }
    return true;
}

bool isPrivateFolder(const QString& path, QString* error) {
    struct stat info {};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return fail(error, QStringLiteral("the folder %1 does not exist").arg(path));
    }
    if (!ownFolder(path, info, error)) {
        return false;
    }
    if ((info.st_mode & 0077) != 0) {
        return fail(error, QStringLiteral("%1 is open to other users").arg(path));
    }
    return true;
}

} // namespace tovani::platform
