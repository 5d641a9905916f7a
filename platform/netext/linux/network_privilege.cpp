#include "platform/netext/linux/network_privilege.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

namespace tovani::platform {

namespace {

constexpr quint32 kNetAdminBit = 1u << CAP_NET_ADMIN;

std::optional<QString> untrustedEntry(const QString& path, bool folder) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return QStringLiteral("%1 does not exist").arg(path);
    }
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
        return QStringLiteral("%1 is not a %2")
            .arg(path, folder ? QStringLiteral("folder") : QStringLiteral("file"));
    }
    if (info.st_uid != 0) {
        return QStringLiteral("%1 does not belong to root").arg(path);
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return QStringLiteral("%1 is writable by other users").arg(path);
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> untrustedProgramReason(const QString& path) {
    const auto canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty()) {
        return QStringLiteral("%1 does not exist").arg(path);
    }
    if (auto reason = untrustedEntry(canonical, false)) {
        return reason;
    }
    for (QDir folder = QFileInfo(canonical).absoluteDir();; folder.cdUp()) {
        if (auto reason = untrustedEntry(folder.absolutePath(), true)) {
            return reason;
        }
        if (folder.isRoot()) {
            return std::nullopt;
        }
    }
}

bool fileGrantsNetworkPrivilege(const QString& path) {
    // The capability attribute: a 32-bit revision word, then permitted and
    // inheritable words for capabilities 0-31 (all revisions share this start).
    unsigned char data[sizeof(vfs_ns_cap_data)] = {};
    const auto size =
        ::getxattr(QFile::encodeName(path).constData(), "security.capability", data, sizeof(data));
    if (size < ssize_t(3 * sizeof(quint32))) {
        return false;
    }
    quint32 permitted = 0;
    std::memcpy(&permitted, data + sizeof(quint32), sizeof(permitted));
    return (le32toh(permitted) & kNetAdminBit) != 0;
}

bool processHasNetworkPrivilege() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return (data[0].effective & kNetAdminBit) != 0;
}

void keepNetworkPrivilegeAcrossExec() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0 || (data[0].permitted & kNetAdminBit) == 0) {
        return;
    }
    data[0].inheritable |= kNetAdminBit;
    if (::syscall(SYS_capset, &header, data) == 0) {
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0);
    }
}

bool programGetsNetworkPrivilege(const QString& path) {
    if (processHasNetworkPrivilege()) {
        return true;
    }
    return !untrustedProgramReason(path) && fileGrantsNetworkPrivilege(path);
}

} // namespace tovani::platform
