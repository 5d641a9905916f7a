/*
 * Asks the kernel for a dump of one family's policy rules over netlink and turns each answer into
 * a PolicyRule. read() filters the messages by type and length, then ruleOf() takes the fixed
 * header and walks the attributes behind it. An exchange error discards the rules collected so
 * far.
 */
#include "provider/rule_table.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include "provider/netlink_request.h"

namespace tovani::provider {

namespace {

// Copies rather than casts, since attribute data is aligned to 4 bytes only; a payload too short
// for T gives zero.
template <typename T> T valueOf(const rtattr* attribute) {
    T value{};
    if (RTA_PAYLOAD(attribute) >= sizeof value) {
        std::memcpy(&value, RTA_DATA(attribute), sizeof value);
    }
    return value;
}

PolicyRule ruleOf(const nlmsghdr& message) {
    const auto* header = static_cast<const fib_rule_hdr*>(NLMSG_DATA(&message));
    PolicyRule rule;
    rule.table = header->table;
    rule.inverted = (header->flags & FIB_RULE_INVERT) != 0;
    auto length = int(message.nlmsg_len) - int(NLMSG_LENGTH(sizeof(fib_rule_hdr)));
    for (auto* attribute = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(header) +
                                                           NLMSG_ALIGN(sizeof(fib_rule_hdr)));
         RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        switch (attribute->rta_type) {
        case FRA_PRIORITY:
            rule.priority = valueOf<quint32>(attribute);
            break;
        case FRA_TABLE:
            // The header's table field has 8 bits, so a table such as 1000 is told in full only
            // here, and this value replaces the header's.
            rule.table = valueOf<quint32>(attribute);
            break;
        case FRA_PROTOCOL:
            rule.protocol = valueOf<quint8>(attribute);
            break;
        // Set only when the attribute is there, so "no mark" stays distinct from mark 0.
        case FRA_FWMARK:
            rule.fwmark = valueOf<quint32>(attribute);
            break;
        default:
            break;
        }
    }
    return rule;
}

} // namespace

std::variant<QList<PolicyRule>, QString> RuleTable::read(int family) {
    NetlinkRequest request(NETLINK_ROUTE, RTM_GETRULE, NLM_F_DUMP);
    fib_rule_hdr header{};
    header.family = quint8(family);
    request.append(&header, sizeof header);
    QList<PolicyRule> rules;
    const auto error = request.exchange([&rules](const nlmsghdr& message) {
        if (message.nlmsg_type == RTM_NEWRULE &&
            message.nlmsg_len >= NLMSG_LENGTH(sizeof(fib_rule_hdr))) {
            rules.append(ruleOf(message));
        }
    });
    if (error != 0) {
        return QStringLiteral("the kernel's routing rules cannot be read: %1")
            .arg(QString::fromLocal8Bit(std::strerror(error)));
    }
    return rules;
}

} // namespace tovani::provider
