#include "platform/os/inherited_descriptors.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tovani::platform {

void closeInheritedDescriptorsAtExec() noexcept {
    constexpr unsigned int kFirst = STDERR_FILENO + 1;
    if (::close_range(kFirst, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    // A kernel before 5.11, or a sandbox that refuses the call: one by one,
    // up to the limit no descriptor of this process can reach.
    rlimit limit{};
    const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : 65536;
    for (rlim_t fd = kFirst; fd < end; ++fd) {
        const int flags = ::fcntl(int(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
        }
    }
}

} // namespace tovani::platform
