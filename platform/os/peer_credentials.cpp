/*
 * Asks the kernel through SO_PEERCRED for the process, user and group behind a local socket, and
 * reads this process's own effective user id.
 */
#include "platform/os/peer_credentials.h"

#include <sys/socket.h>
#include <unistd.h>

namespace tovani::platform {

std::optional<PeerCredentials> PeerCredentials::of(qintptr socketDescriptor) {
    if (socketDescriptor < 0) {
        return std::nullopt;
    }
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // The length is checked too, so a partly filled structure is not taken for an answer.
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials)) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

uint currentUserId() {
    return ::geteuid();
}

} // namespace tovani::platform
