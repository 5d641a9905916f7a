/*
 * Composes an nftables ruleset as text, feeds it to the nft program and reads back whether the
 * table is in place and for which user. No state is kept in the process: the kernel's table is the
 * only record, so each call acts on whatever is there. install comes before guardEnginePorts,
 * which fills a set that the ruleset creates, and each successful install leaves that set empty,
 * so the ports must be given again. Changes and show go through nft, while isInstalled asks the
 * kernel over netlink.
 */
#include "provider/tunnel_filter.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "provider/netlink_request.h"
#include "provider/network_command.h"
#include "provider/provider_log.h"
#include "tunnel-shared/xray_runtime_config.h"

namespace tovani::provider {

namespace {

// nftables' program, from its fixed place only: the provider may hold privilege.
const QString kNft = QStringLiteral("/usr/sbin/nft");

// The table's name in its family.
constexpr char kTableName[] = "tovani";

// The set of the engine's loopback ports, which only the tunnel's owner reaches.
constexpr const char* kEnginePorts = "engine_ports";

// Multicast scopes that never leave the link: neighbour discovery, MLD, DHCPv6.
const QString kLinkMulticast6 = QStringLiteral("ff00::/8");

bool nftInstalled() {
    return QFileInfo(kNft).isExecutable();
}

// Shaped like a failed run, so callers handle a missing program through the same ok and problem
// fields as any other failure.
NetworkCommand::Outcome notInstalled() {
    return {false, {}, QStringLiteral("nftables is not installed (%1)").arg(kNft)};
}

// Runs `lines` as one nft transaction.
NetworkCommand::Outcome nftScript(const QStringList& lines) {
    // "-f -" makes nft read the lines from standard input as one file, which it applies entirely
    // or not at all.
    return nftInstalled()
               ? NetworkCommand::script(kNft, {QStringLiteral("-f"), QStringLiteral("-")}, lines)
               : notInstalled();
}

// The directly reached networks of one family, as an nftables set.
QString directSet(QAbstractSocket::NetworkLayerProtocol family) {
    auto networks = TunnelFilter::directNetworks(family);
    if (family == QAbstractSocket::IPv6Protocol) {
        networks.append(kLinkMulticast6);
    }
    return QStringLiteral("{ %1 }").arg(networks.join(QStringLiteral(", ")));
}

} // namespace

QStringList TunnelFilter::directNetworks(QAbstractSocket::NetworkLayerProtocol family) {
    QStringList networks;
    for (const auto& network : tunnel_shared::XrayRuntimeConfig::privateNetworks()) {
        // An entry that does not parse as a subnet yields a null address of unknown protocol, so
        // it lands in neither family's list.
        if (QHostAddress::parseSubnet(network).first.protocol() == family) {
            networks.append(network);
        }
    }
    return networks;
}

QStringList TunnelFilter::ruleset(const QString& device, quint32 mark, uint owner,
                                  const QHostAddress& resolver, bool redirectDns) {
    // nft takes the mark in hex here: 255 becomes "0xff".
    const auto markText = QStringLiteral("0x%1").arg(mark, 0, 16);
    const QString ports = QLatin1String(kEnginePorts);
    // Declaring the table first makes the delete valid even when none exists; without it the first
    // install would fail. The third line then builds the new table from scratch.
    QStringList lines{QStringLiteral("table %1 {}").arg(table),
                      QStringLiteral("delete table %1").arg(table),
                      QStringLiteral("table %1 {").arg(table),
                      QStringLiteral("    set %1 {").arg(ports),
                      QStringLiteral("        type inet_service"),
                      QStringLiteral("    }"),
                      QStringLiteral("    chain engine_inbounds {"),
                      QStringLiteral("        type filter hook output priority 0; policy accept;")};
    // Refused rather than dropped, so another user's client is told at once.
    for (const auto* loopback : {"ip daddr 127.0.0.0/8", "ip6 daddr ::1"}) {
        // The rules sit on the output hook, where the sending socket's user is known. With owner
        // 1000, a connection by user 1001 to a port in the set is reset, while ports outside the
        // set fall through to the accept policy.
        lines << QStringLiteral("        %1 tcp dport @%2 meta skuid != %3 reject with tcp reset")
                     .arg(QLatin1String(loopback), ports, QString::number(owner))
              << QStringLiteral("        %1 udp dport @%2 meta skuid != %3 reject")
                     .arg(QLatin1String(loopback), ports, QString::number(owner));
    }
    lines << QStringLiteral("    }");
    // The order inside this chain matters. Loopback lookups return untouched, and so do marked
    // ones, because the engine's own lookups would otherwise be bent back to the tunnel's
    // resolver. Only then is port 53 rewritten, before the leak chain sees the packet with its new
    // destination.
    if (redirectDns && !resolver.isNull()) {
        lines << QStringLiteral("    chain dns {")
              << QStringLiteral("        type nat hook output priority -100; policy accept;")
              << QStringLiteral("        oifname \"lo\" return")
              << QStringLiteral("        meta mark %1 return").arg(markText)
              << QStringLiteral("        ip daddr != %1 meta l4proto { tcp, udp } th dport 53 "
                                "dnat ip to %1")
                     .arg(resolver.toString())
              << QStringLiteral("    }");
    }
    // The first matching rule decides, and what matches none is dropped. The port 53 and 853 drop
    // must stay below the device and mark accepts, or the tunnel's own lookups would die, and
    // above the direct networks, or a router at a directly reached address could still be asked
    // for names. DHCP requests need their own rule because they may go to the broadcast address.
    lines << QStringLiteral("    chain leak {")
          << QStringLiteral("        type filter hook postrouting priority 0; policy drop;")
          << QStringLiteral("        oifname \"lo\" accept")
          << QStringLiteral("        oifname \"%1\" accept").arg(device)
          << QStringLiteral("        meta mark %1 accept").arg(markText)
          << QStringLiteral("        meta l4proto { tcp, udp } th dport { 53, 853 } drop")
          << QStringLiteral("        udp sport 68 udp dport 67 accept")
          << QStringLiteral("        udp sport 546 udp dport 547 accept")
          << QStringLiteral("        ip daddr %1 accept")
                 .arg(directSet(QAbstractSocket::IPv4Protocol))
          << QStringLiteral("        ip6 daddr %1 accept")
                 .arg(directSet(QAbstractSocket::IPv6Protocol))
          << QStringLiteral("        icmpv6 type { nd-router-solicit, nd-neighbor-solicit, "
                            "nd-neighbor-advert } accept")
          << QStringLiteral("    }") << QStringLiteral("}");
    return lines;
}

std::optional<QString> TunnelFilter::install(const QString& device, quint32 mark, uint owner,
                                             const QHostAddress& resolver) {
    const auto installed = nftScript(ruleset(device, mark, owner, resolver));
    if (installed.ok) {
        return std::nullopt;
    }
    // Without a resolver the first ruleset already had no dns chain, so a second attempt would
    // send the same lines.
    if (resolver.isNull()) {
        return installed.problem;
    }
    // A kernel without NAT cannot redirect name lookups; dropping them still keeps them inside.
    const auto dropping = nftScript(ruleset(device, mark, owner, resolver, false));
    // When both attempts fail, the caller gets the first one's problem, and any earlier table is
    // still in force because neither transaction took effect.
    if (!dropping.ok) {
        return installed.problem;
    }
    // This counts as success for the caller; the log is the only place that tells the redirect is
    // absent.
    qCWarning(lcProvider).noquote() << "name lookups to other resolvers are dropped, not sent to "
                                       "the tunnel's resolver:"
                                    << installed.problem;
    return std::nullopt;
}

// Matches the signature of TunnelEngine::LocalPortGuard, so it can serve as an engine's guard
// directly.
std::optional<QString> TunnelFilter::guardEnginePorts(const QList<quint16>& ports) {
    QStringList lines{QStringLiteral("flush set %1 %2").arg(table, QLatin1String(kEnginePorts))};
    // Ports 1080 and 8080 give "{ 1080, 8080 }". An empty list sends the flush alone, after which
    // the engine_inbounds rules match nothing.
    if (!ports.isEmpty()) {
        QStringList numbers;
        for (const auto port : ports) {
            numbers.append(QString::number(port));
        }
        lines.append(
            QStringLiteral("add element %1 %2 { %3 }")
                .arg(table, QLatin1String(kEnginePorts), numbers.join(QStringLiteral(", "))));
    }
    const auto guarded = nftScript(lines);
    if (!guarded.ok) {
        return guarded.problem;
    }
    return std::nullopt;
}

void TunnelFilter::remove() {
    // The same declare-then-delete pair as in ruleset keeps an absent table from being an error. A
    // failure is only logged, and the table then goes on filtering.
    const auto removed = nftScript(
        {QStringLiteral("table %1 {}").arg(table), QStringLiteral("delete table %1").arg(table)});
    if (!removed.ok) {
        qCWarning(lcProvider).noquote() << "cannot remove the tunnel's filter:" << removed.problem;
    }
}

std::variant<TunnelFilter::Shown, QString> TunnelFilter::show() {
    // Without nftables no table of ours can be in place.
    if (!nftInstalled()) {
        return Shown{};
    }
    // Runs one nft query with JSON output and returns its "nftables" array, or the problem as
    // text.
    const auto listed = [](const QStringList& what) -> std::variant<QJsonArray, QString> {
        const auto shown = NetworkCommand::run(kNft, QStringList{QStringLiteral("-j")} + what);
        if (!shown.ok) {
            return shown.problem;
        }
        const auto document = QJsonDocument::fromJson(shown.output.toUtf8());
        const auto entries = document.object().value(QStringLiteral("nftables"));
        // Output that is not JSON gives an empty document, whose missing key is no array, so it
        // ends here too.
        if (!entries.isArray()) {
            return QStringLiteral("nft %1 printed no ruleset").arg(what.join(u' '));
        }
        return entries.toArray();
    };
    const auto named = [](const QJsonObject& entry) {
        return entry.value(QStringLiteral("family")).toString() == QStringLiteral("inet") &&
               entry.value(QStringLiteral("name")).toString() == QLatin1String(kTableName);
    };
    // Lists the tables first because asking for an absent table is an nft error, which could not
    // be told apart from a real failure.
    auto tables =
        listed({QStringLiteral("list"), QStringLiteral("tables"), QStringLiteral("inet")});
    if (auto* problem = std::get_if<QString>(&tables)) {
        return *problem;
    }
    const auto& all = std::get<QJsonArray>(tables);
    // Entries of other kinds have no "table" key and become empty objects, which match no name.
    if (std::none_of(all.begin(), all.end(), [&](const QJsonValue& entry) {
            return named(entry.toObject().value(QStringLiteral("table")).toObject());
        })) {
        return Shown{};
    }
    auto content = listed({QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"),
                           QLatin1String(kTableName)});
    if (auto* problem = std::get_if<QString>(&content)) {
        return *problem;
    }
    Shown shown{true, {}};
    // The owner is the user the engine_inbounds rules let through: "meta skuid != <owner>".
    for (const auto& entry : std::get<QJsonArray>(content)) {
        // Missing keys turn into empty objects and arrays, so chains, sets and rules without a
        // match pass through without special handling.
        const auto rule = entry.toObject().value(QStringLiteral("rule")).toObject();
        for (const auto& expression : rule.value(QStringLiteral("expr")).toArray()) {
            const auto match = expression.toObject().value(QStringLiteral("match")).toObject();
            const auto left = match.value(QStringLiteral("left")).toObject();
            const auto right = match.value(QStringLiteral("right"));
            // The ruleset names the owner in four rules, so owner 1000 is met four times but
            // listed once.
            if (left.value(QStringLiteral("meta")).toObject().value(QStringLiteral("key")) ==
                    QStringLiteral("skuid") &&
                right.isDouble() && !shown.owners.contains(uid_t(right.toDouble()))) {
                shown.owners.append(uid_t(right.toDouble()));
            }
        }
    }
    return shown;
}

std::variant<bool, QString> TunnelFilter::isInstalled() {
    // A netfilter message type holds the subsystem in its high byte and the command in the low
    // one.
    NetlinkRequest request(NETLINK_NETFILTER, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE);
    // The family travels in this header, which must precede the attributes, so the name attribute
    // carries only "tovani" and not the "inet tovani" that nft takes.
    const nfgenmsg inet{NFPROTO_INET, NFNETLINK_V0, 0};
    request.append(&inet, sizeof inet);
    // kTableName is an array, so sizeof counts the closing null as well: 7 bytes for 6 letters.
    request.appendAttribute(NFTA_TABLE_NAME, kTableName, sizeof kTableName);
    // The reply's content is ignored, since the error code alone tells whether the table exists.
    const auto error = request.exchange([](const nlmsghdr&) {});
    // ENOENT is a plain "no"; any other error leaves the question open and is returned as text, so
    // callers must not read it as absence.
    if (error == ENOENT) {
        return false;
    }
    if (error != 0) {
        return QStringLiteral("the kernel's packet filter cannot be read: %1")
            .arg(QString::fromLocal8Bit(std::strerror(error)));
    }
    return true;
}

} // namespace tovani::provider
