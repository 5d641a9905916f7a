/*
 * Asks the kernel for its devices over netlink and turns each answer into a NetworkLink. read()
 * sends one dump request, and linkOf() walks the attributes of each reply, going down into the
 * nested link information for what only a TUN device reports. named() searches a fresh read() each
 * time, so two calls may see different states.
 */
#include "provider/link_table.h"

#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

#include "provider/netlink_request.h"

namespace tovani::provider {

namespace {

// The attributes nested in `attribute`, by type; later ones win.
template <typename Visit> void forEachNested(const rtattr* attribute, Visit visit) {
    // Signed on purpose: RTA_NEXT subtracts the padded size, so a last attribute of 7 bytes in 7
    // remaining takes 8 and leaves -1, which RTA_OK must see as the end.
    auto length = int(RTA_PAYLOAD(attribute));
    for (auto* inner = static_cast<const rtattr*>(RTA_DATA(attribute)); RTA_OK(inner, length);
         inner = RTA_NEXT(inner, length)) {
        visit(inner);
    }
}

// Stops at the first NUL or at the end of the payload, so text without a terminator is not read
// past its attribute.
QString text(const rtattr* attribute) {
    const auto* data = static_cast<const char*>(RTA_DATA(attribute));
    return QString::fromLocal8Bit(data, qsizetype(::strnlen(data, RTA_PAYLOAD(attribute))));
}

// Copies the bytes out instead of casting the pointer, as the payload need not be aligned for T. A
// payload shorter than T gives nothing; of a longer one the leading bytes count.
template <typename T> std::optional<T> valueOf(const rtattr* attribute) {
    if (RTA_PAYLOAD(attribute) < sizeof(T)) {
        return std::nullopt;
    }
    T value{};
    std::memcpy(&value, RTA_DATA(attribute), sizeof value);
    return value;
}

// What IFLA_INFO_DATA tells of a device of kind "tun".
void readTun(const rtattr* data, NetworkLink& link) {
    forEachNested(data, [&link](const rtattr* entry) {
        // Without this attribute the owner stays empty, and isTunnelDevice() is then false.
        if (entry->rta_type == IFLA_TUN_OWNER) {
            if (const auto owner = valueOf<quint32>(entry)) {
                link.owner = uid_t(*owner);
            }
        } else if (entry->rta_type == IFLA_TUN_TYPE) {
            link.tun = valueOf<quint8>(entry) == quint8(IFF_TUN);
        }
    });
}

// The message must be long enough for an ifinfomsg, which is read here unchecked; read() tests
// that first.
NetworkLink linkOf(const nlmsghdr& message) {
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&message));
    NetworkLink link;
    link.up = (info->ifi_flags & IFF_UP) != 0;
    bool kindTun = false;
    auto length = int(IFLA_PAYLOAD(&message));
    for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == IFLA_IFNAME) {
            link.name = text(attribute);
        } else if (attribute->rta_type == IFLA_CARRIER) {
            link.attached = valueOf<quint8>(attribute).value_or(0) != 0;
        } else if (attribute->rta_type == IFLA_LINKINFO) {
            forEachNested(attribute, [&](const rtattr* inner) {
                if (inner->rta_type == IFLA_INFO_KIND) {
                    kindTun = text(inner) == QLatin1String("tun");
                } else if (inner->rta_type == IFLA_INFO_DATA) {
                    readTun(inner, link);
                }
            });
        }
    }
    // A device of another kind reports nothing of this kind.
    if (!kindTun) {
        link.tun = false;
        link.owner.reset();
    }
    return link;
}

} // namespace

std::variant<QList<NetworkLink>, QString> LinkTable::read() {
    NetlinkRequest request(NETLINK_ROUTE, RTM_GETLINK, NLM_F_DUMP);
    // All zero sets no family and no index, so the dump covers every device.
    const ifinfomsg all{};
    request.append(&all, sizeof all);
    QList<NetworkLink> links;
    const auto error = request.exchange([&links](const nlmsghdr& message) {
        if (message.nlmsg_type == RTM_NEWLINK &&
            message.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            links.append(linkOf(message));
        }
    });
    // Devices gathered before the error are discarded, so a partial table is never returned as a
    // full one.
    if (error != 0) {
        return QStringLiteral("the kernel's device table cannot be read: %1")
            .arg(QString::fromLocal8Bit(std::strerror(error)));
    }
    return links;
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
