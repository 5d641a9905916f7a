#pragma once

#include <QByteArray>

#include <linux/netlink.h>

#include <cstddef>
#include <functional>

namespace tovani::provider {

// One request to the kernel over netlink and its answer, read to its end: the
// provider reads what the kernel has in place without running a program.
class NetlinkRequest {
public:
    // A request of `type` (with `flags`, NLM_F_DUMP say) on a socket of `protocol`
    // (NETLINK_ROUTE, NETLINK_NETFILTER).
    NetlinkRequest(int protocol, quint16 type, quint16 flags = 0);

    // Appends `size` bytes of `data` (the family's header) to the request.
    void append(const void* data, std::size_t size);
    // Appends the attribute `type` holding `size` bytes of `data`.
    void appendAttribute(quint16 type, const void* data, std::size_t size);

    // Sends the request and hands each message of the answer to `visit` until
    // the answer ends. 0 when it ended well, else the error (an errno) the
    // kernel answered or the socket met.
    int exchange(const std::function<void(const nlmsghdr&)>& visit) const;

private:
    int protocol_;
    QByteArray message_;
};

} // namespace tovani::provider
