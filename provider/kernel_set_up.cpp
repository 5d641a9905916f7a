/*
 * Puts together one picture of a tunnel's set-up from what the kernel lists, and answers questions
 * about it. now() reads rules and routes per address family, then the devices, then the filter,
 * and gives up with a message at the first listing that fails. The routes must come before the
 * devices, because the names they collect decide which devices count. The other methods work on
 * that snapshot and ask the kernel nothing, so their answers age with it.
 */
#include "provider/kernel_set_up.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include "provider/ip_command.h"
#include "provider/link_table.h"
#include "provider/tunnel_filter.h"
#include "provider/tunnel_network.h"
#include "provider/tunnel_network_settings.h"

namespace tovani::provider {

namespace {

// A listing as JSON, or why it cannot be had. Numbers stay numbers (-N),
// whatever names the administrator gave protocols and tables.
std::variant<QJsonArray, QString> listed(const QStringList& arguments) {
    // Both options go in front, since ip takes options only before the object ("rule", "route") it
    // is to list.
    const auto shown =
        IpCommand::run(QStringList{QStringLiteral("-N"), QStringLiteral("-j")} + arguments);
    if (!shown.ok) {
        return shown.problem;
    }
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(shown.output.toUtf8(), &error);
    // Output that is empty or holds a JSON object ends here too, so a caller can take an empty
    // array as a real answer.
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        return QStringLiteral("ip %1 printed no list").arg(arguments.join(u' '));
    }
    return document.array();
}

// A field ip prints as a number, as text or as a JSON number.
std::optional<qint64> numberIn(const QJsonObject& entry, const QString& key) {
    // The number 7 and the text "7" both give 7. An absent field reads as empty text, which does
    // not parse, so the result is empty rather than 0.
    const auto value = entry.value(key);
    if (value.isDouble()) {
        return qint64(value.toDouble());
    }
    bool ok = false;
    const auto number = value.toString().toLongLong(&ok);
    return ok ? std::optional(number) : std::nullopt;
}

// An entry that names no protocol is not the tunnel's: an empty optional equals no number.
bool carriesTunnelProtocol(const QJsonObject& entry) {
    return numberIn(entry, QStringLiteral("protocol")) == TunnelNetwork::routeProtocol;
}

template <typename T> void addOnce(QList<T>& list, const T& value) {
    if (!list.contains(value)) {
        list.append(value);
    }
}

} // namespace

// The result points into `devices`: it is valid only while this object lives and its list is
// unchanged. Null when no device is open.
const KernelSetUp::Device* KernelSetUp::attachedDevice() const {
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [](const Device& device) { return device.attached; });
    return found == devices.end() ? nullptr : &*found;
}

// Works on a copy, so the snapshot itself stays whole; `tagged`, `routed` and `resolvers` pass
// through as they are. With devices of users 0 and 1000, a lift by 1000 holds only the second,
// while a lift without a user holds both.
KernelSetUp KernelSetUp::liftedBy(std::optional<uid_t> user, bool filterKept) const {
    auto lifted = *this;
    lifted.filter = filter && !filterKept;
    if (!lifted.filter) {
        lifted.filterOwners.clear();
    }
    // A device with no owner differs from every given user, so it is dropped as well.
    lifted.devices.removeIf([user](const Device& device) { return user && device.owner != user; });
    return lifted;
}

QString KernelSetUp::userIds(const QList<uid_t>& users) {
    QStringList ids;
    for (const auto user : users) {
        ids.append(QString::number(user));
    }
    return ids.join(QStringLiteral(", "));
}

QList<uid_t> KernelSetUp::owners() const {
    auto all = filterOwners;
    for (const auto& device : devices) {
        if (device.owner) {
            addOnce(all, *device.owner);
        }
    }
    return all;
}

// Gives, for instance, "the filter of user 1000, the device tun5 of user 1000", and an empty text
// when nothing is in place.
QString KernelSetUp::described() const {
    QStringList parts;
    if (filter) {
        parts.append(filterOwners.isEmpty()
                         ? QStringLiteral("the filter")
                         : QStringLiteral("the filter of user %1").arg(userIds(filterOwners)));
    }
    for (const auto& device : devices) {
        parts.append(
            device.owner
                ? QStringLiteral("the device %1 of user %2").arg(device.name).arg(*device.owner)
                : QStringLiteral("the device %1").arg(device.name));
    }
    if (tagged) {
        parts.append(
            QStringLiteral("rules and routes of protocol %1").arg(TunnelNetwork::routeProtocol));
    }
    return parts.join(QStringLiteral(", "));
}

std::variant<KernelSetUp, QString> KernelSetUp::now() {
    KernelSetUp kernel;
    QStringList families{QStringLiteral("-4")};
    // One failed listing fails the whole reading, so asking for -6 where IPv6 is absent would
    // leave now() without an answer for IPv4 too.
    if (IpCommand::ipv6Available()) {
        families.append(QStringLiteral("-6"));
    }
    for (const auto& family : families) {
        auto rules = listed({family, QStringLiteral("rule"), QStringLiteral("show")});
        if (auto* problem = std::get_if<QString>(&rules)) {
            return *problem;
        }
        for (const auto& value : std::get<QJsonArray>(rules)) {
            const auto rule = value.toObject();
            const auto priority = numberIn(rule, QStringLiteral("priority")).value_or(0);
            // The protocol alone is not enough: the priority must also lie in the tunnel's range,
            // both ends included. A rule without a readable priority is tested as 0.
            if (!carriesTunnelProtocol(rule) || priority < TunnelNetwork::engineRulePriority ||
                priority > TunnelNetwork::tunnelRulePriority) {
                continue;
            }
            kernel.tagged = true;
            const QHostAddress resolver(rule.value(QStringLiteral("dst")).toString());
            // The rule already counts as tagged; only an IPv4 destination is also kept as a
            // resolver. A rule without a destination gives a null address, which fails the
            // protocol test.
            if (priority == TunnelNetwork::resolverRulePriority &&
                resolver.protocol() == QAbstractSocket::IPv4Protocol) {
                addOnce(kernel.resolvers, resolver);
            }
        }
        // Every table (table 0, as a number: a table may be named "all"); naming the
        // tunnel's fails while it has no route.
        auto routes = listed({family, QStringLiteral("route"), QStringLiteral("show"),
                              QStringLiteral("table"), IpCommand::number(0)});
        if (auto* problem = std::get_if<QString>(&routes)) {
            return *problem;
        }
        for (const auto& value : std::get<QJsonArray>(routes)) {
            const auto route = value.toObject();
            // The listing covers all tables, so the tunnel's is picked out here; a route in it
            // with another protocol is left out as well.
            if (numberIn(route, QStringLiteral("table")) != TunnelNetwork::routingTable ||
                !carriesTunnelProtocol(route)) {
                continue;
            }
            kernel.tagged = true;
            const auto device = route.value(QStringLiteral("dev")).toString();
            // A route that names no device reads as an empty name; it still counts as tagged.
            if (TunnelNetworkSettings::isDeviceName(device)) {
                addOnce(kernel.routed, device);
            }
        }
    }
    const auto links = LinkTable::read();
    if (const auto* problem = std::get_if<QString>(&links)) {
        return *problem;
    }
    for (const auto& link : std::get<QList<NetworkLink>>(links)) {
        // Only what a tunnel makes counts, whatever its name: another device
        // called tovani-tun is the administrator's.
        if (link.isTunnelDevice() &&
            (kernel.routed.contains(link.name) ||
             link.name == QLatin1String(TunnelNetworkSettings::tunnelDevice))) {
            kernel.devices.append({link.name, link.owner, link.attached});
        }
    }
    auto filter = TunnelFilter::show();
    if (auto* problem = std::get_if<QString>(&filter)) {
        return *problem;
    }
    const auto& shown = std::get<TunnelFilter::Shown>(filter);
    // Owners are taken over beside the flag, and liftedBy() keeps the two in step by clearing them
    // when it clears the flag.
    kernel.filter = shown.installed;
    kernel.filterOwners = shown.owners;
    return kernel;
}

} // namespace tovani::provider
