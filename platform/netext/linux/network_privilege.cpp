/*
 * Asks the kernel directly, through extended attributes, capget, the auxiliary vector and prctl,
 * who holds CAP_NET_ADMIN, and passes it to a child. The process check is made first when a
 * program is judged, since its own privilege makes the file's capability irrelevant. A query that
 * fails counts as no privilege.
 */
#include "platform/netext/linux/network_privilege.h"

#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "platform/netext/linux/trusted_file.h"

namespace tovani::platform {

namespace {

// CAP_NET_ADMIN is capability 12, so the mask is 0x1000 and lies in the first 32-bit word; hence
// only data[0] is looked at below.
constexpr quint32 kNetAdminBit = 1u << CAP_NET_ADMIN;

} // namespace

bool fileGrantsNetworkPrivilege(int fd) {
    // The capability attribute: a 32-bit revision word, then permitted and
    // inheritable words for capabilities 0-31 (all revisions share this start).
    unsigned char data[sizeof(vfs_ns_cap_data)] = {};
    const auto size = ::fgetxattr(fd, "security.capability", data, sizeof(data));
    // A file without the attribute gives -1; the signed cast keeps that below 12 instead of
    // wrapping to a huge size.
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
    // The kernel raises an ambient capability only when it is both permitted and inheritable, so
    // this set must be written before the prctl call.
    data[0].inheritable |= kNetAdminBit;
    if (::syscall(SYS_capset, &header, data) == 0) {
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0);
    }
}

bool runsWithRaisedPrivilege() {
    return ::getauxval(AT_SECURE) != 0;
}

bool inInitialUserNamespace() {
    // The kernel's fixed inode number of the initial user namespace.
    constexpr ino_t kInitialUserNamespace = 0xEFFFFFFD;
    struct stat status {};
    return ::stat("/proc/self/ns/user", &status) == 0 && status.st_ino == kInitialUserNamespace;
}

bool programGetsNetworkPrivilege(const QString& path) {
    if (processHasNetworkPrivilege()) {
        return true;
    }
    // The capability is read through the descriptor that passed the trust check, so both answers
    // concern the same file even if the path changes in between.
    const auto file = TrustedFile::open(path, TrustedFile::Kind::program);
    const auto* trusted = std::get_if<TrustedFile>(&file);
    return trusted && fileGrantsNetworkPrivilege(trusted->descriptor());
}

} // namespace tovani::platform
