#pragma once

#include <QtGlobal>

#include <optional>

namespace tovani::platform {

// Who is at the other end of a connected local socket, as the kernel saw it
// when the connection was made.
struct PeerCredentials {
    qint64 pid = 0;
    uint uid = 0;
    uint gid = 0;

    // The peer of a connected local socket's descriptor; nothing when the
    // kernel does not tell.
    static std::optional<PeerCredentials> of(qintptr socketDescriptor);
};

// The effective user id of this process.
uint currentUserId();

} // namespace tovani::platform
