/*
 * Builds a netlink message in one byte buffer, a header followed by padded payload and attributes,
 * then sends it and walks the kernel's answer. The constructor writes the header first, the append
 * calls add to the end in call order, and exchange() fills in the total length on a copy. Each
 * exchange opens a socket of its own, so nothing carries over between calls.
 */
#include "provider/netlink_request.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/os/unique_fd.h"

namespace tovani::provider {

namespace {

// The kernel answers at once; a bound keeps a wedged one from hanging the provider.
constexpr time_t kReplyTimeoutSeconds = 5;
// One request per socket, so a fixed number is enough to match answers to it.
constexpr quint32 kSequence = 1;

// The reference points into the buffer: an append may reallocate it and leave the reference
// dangling.
nlmsghdr& header(QByteArray& message) {
    return *reinterpret_cast<nlmsghdr*>(message.data());
}

// Pads `message` to netlink's alignment.
void align(QByteArray& message) {
    // A size of 21 gains 3 zero bytes to reach 24; an aligned size gains none.
    message.append(QByteArray(qsizetype(NLMSG_ALIGN(message.size())) - message.size(), '\0'));
}

} // namespace

NetlinkRequest::NetlinkRequest(int protocol, quint16 type, quint16 flags)
    : protocol_(protocol), message_(qsizetype(NLMSG_HDRLEN), '\0') {
    auto& head = header(message_);
    head.nlmsg_type = type;
    // Acknowledged, so that an answer without a list still ends.
    head.nlmsg_flags = quint16(NLM_F_REQUEST | NLM_F_ACK | flags);
    head.nlmsg_seq = kSequence;
}

void NetlinkRequest::append(const void* data, std::size_t size) {
    message_.append(static_cast<const char*>(data), qsizetype(size));
    align(message_);
}

void NetlinkRequest::appendAttribute(quint16 type, const void* data, std::size_t size) {
    nlattr attribute{};
    // The length counts header and value but not the padding: 5 bytes of data give 9, though the
    // attribute takes up 12.
    attribute.nla_len = quint16(NLA_HDRLEN + size);
    attribute.nla_type = type;
    message_.append(reinterpret_cast<const char*>(&attribute), sizeof attribute);
    align(message_);
    append(data, size);
}

int NetlinkRequest::exchange(const std::function<void(const nlmsghdr&)>& visit) const {
    const platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol_));
    if (fd.get() < 0) {
        return errno;
    }
    const timeval timeout{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A copy, so message_ keeps its length field at zero and the request can be exchanged again.
    auto message = message_;
    header(message).nlmsg_len = quint32(message.size());
    sockaddr_nl kernel{};
    // nl_pid stays 0, which addresses the kernel.
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), message.constData(), std::size_t(message.size()), 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return errno;
    }
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const auto received = ::recv(fd.get(), buffer.data(), std::size_t(buffer.size()), 0);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The timeout also ends here, as EAGAIN; it bounds each recv, not the whole exchange.
            return errno;
        }
        if (received == 0) {
            return EPIPE;
        }
        auto remaining = int(received);
        // One datagram can hold several messages, and a dump can span several datagrams.
        for (auto* answer = reinterpret_cast<const nlmsghdr*>(buffer.constData());
             NLMSG_OK(answer, remaining); answer = NLMSG_NEXT(answer, remaining)) {
            if (answer->nlmsg_seq != kSequence) {
                continue;
            }
            if (answer->nlmsg_type == NLMSG_DONE || answer->nlmsg_type == NLMSG_ERROR) {
                // A dump's end may carry the error that cut it short; an
                // acknowledgement carries 0.
                int error = 0;
                if (answer->nlmsg_len >= NLMSG_LENGTH(sizeof error)) {
                    std::memcpy(&error, NLMSG_DATA(answer), sizeof error);
                }
                // The kernel reports errors negated: -1 (EPERM) is returned as 1.
                return error < 0 ? -error : 0;
            }
            visit(*answer);
        }
    }
}

} // namespace tovani::provider
