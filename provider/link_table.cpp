#include "provider/link_table.h"

#include <QByteArray>

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/os/unique_fd.h"

namespace tovani::provider {

namespace {

// The device's carrier flag (IFF_LOWER_UP), which glibc's <net/if.h> leaves out.
constexpr unsigned kLowerUp = 1U << 16;

// The kernel answers a dump at once; a bound keeps a wedged one from hanging the provider.
constexpr time_t kReplyTimeoutSeconds = 5;

QString systemError(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

// The attributes nested in `attribute`, by type; later ones win.
template <typename Visit> void forEachNested(const rtattr* attribute, Visit visit) {
    auto length = int(RTA_PAYLOAD(attribute));
    for (auto* inner = static_cast<const rtattr*>(RTA_DATA(attribute)); RTA_OK(inner, length);
         inner = RTA_NEXT(inner, length)) {
        visit(inner);
    }
}

QString text(const rtattr* attribute) {
    const auto* data = static_cast<const char*>(RTA_DATA(attribute));
    return QString::fromLocal8Bit(data, qsizetype(::strnlen(data, RTA_PAYLOAD(attribute))));
}

NetworkLink linkOf(const nlmsghdr* message) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    NetworkLink link;
    link.up = (info->ifi_flags & IFF_UP) != 0;
    link.attached = (info->ifi_flags & kLowerUp) != 0;
    auto length = int(IFLA_PAYLOAD(message));
    for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFLA_IFNAME) {
            link.name = text(attribute);
        } else if (attribute->rta_type == IFLA_LINKINFO) {
            forEachNested(attribute, [&link](const rtattr* inner) {
                if (inner->rta_type == IFLA_INFO_KIND) {
                    link.tun = text(inner) == QLatin1String("tun");
                } else if (inner->rta_type == IFLA_INFO_DATA) {
                    forEachNested(inner, [&link](const rtattr* data) {
                        if (data->rta_type == IFLA_TUN_OWNER &&
                            RTA_PAYLOAD(data) >= sizeof(quint32)) {
                            quint32 owner = 0;
                            std::memcpy(&owner, RTA_DATA(data), sizeof owner);
                            link.owner = uid_t(owner);
                        }
                    });
                }
            });
        }
    }
    // A device of another kind reports no owner of this kind.
    if (!link.tun) {
        link.owner.reset();
    }
    return link;
}

} // namespace

std::variant<QList<NetworkLink>, QString> LinkTable::read() {
    const platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) {
        return systemError("the kernel's device table cannot be asked");
    }
    const timeval timeout{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    constexpr quint32 kSequence = 1;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = kSequence;
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return systemError("the kernel's device table cannot be asked");
    }
    QList<NetworkLink> links;
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (;;) {
        const auto received = ::recv(fd.get(), buffer.data(), size_t(buffer.size()), 0);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError("the kernel's device table cannot be read");
        }
        auto remaining = int(received);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.constData());
             NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != kSequence) {
                continue;
            }
            if (message->nlmsg_type == NLMSG_DONE) {
                return links;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                errno = -error->error;
                return systemError("the kernel refused to list its devices");
            }
            if (message->nlmsg_type == RTM_NEWLINK &&
                message->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
                links.append(linkOf(message));
            }
        }
        if (received == 0) {
            return QStringLiteral("the kernel's device table ended before its last entry");
        }
    }
}

std::optional<NetworkLink> LinkTable::named(const QString& name) {
    const auto table = read();
    if (const auto* links = std::get_if<QList<NetworkLink>>(&table)) {
        for (const auto& link : *links) {
            if (link.name == name) {
                return link;
            }
        }
    }
    return std::nullopt;
}

} // namespace tovani::provider
