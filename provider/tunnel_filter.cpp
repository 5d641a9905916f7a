#include "provider/tunnel_filter.h"

#include <QFileInfo>

#include "provider/network_command.h"
#include "provider/provider_log.h"
#include "tunnel-shared/xray_runtime_config.h"

namespace tovani::provider {

namespace {

// nftables' program, from its fixed place only: the provider may hold privilege.
const QString kNft = QStringLiteral("/usr/sbin/nft");

// The set of the engine's loopback ports, which only the tunnel's owner reaches.
constexpr const char* kEnginePorts = "engine_ports";

// Multicast scopes that never leave the link: neighbour discovery, MLD, DHCPv6.
const QString kLinkMulticast6 = QStringLiteral("ff00::/8");

NetworkCommand::Outcome nft(const QStringList& arguments, const QByteArray& input = {}) {
    if (!QFileInfo(kNft).isExecutable()) {
        return {false, {}, QStringLiteral("nftables is not installed (%1)").arg(kNft)};
    }
    return NetworkCommand::run(kNft, arguments, input);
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
        if (QHostAddress::parseSubnet(network).first.protocol() == family) {
            networks.append(network);
        }
    }
    return networks;
}

QByteArray TunnelFilter::ruleset(const QString& device, quint32 mark, uint owner,
                                 const QHostAddress& resolver, bool redirectDns) {
    const auto markText = QStringLiteral("0x%1").arg(mark, 0, 16);
    QString text = QStringLiteral("table %1 {}\ndelete table %1\ntable %1 {\n").arg(table);
    // Refused rather than dropped, so another user's client is told at once.
    text += QStringLiteral("    set %1 {\n"
                           "        type inet_service\n"
                           "    }\n"
                           "    chain engine_inbounds {\n"
                           "        type filter hook output priority 0; policy accept;\n")
                .arg(QLatin1String(kEnginePorts));
    for (const auto* loopback : {"ip daddr 127.0.0.0/8", "ip6 daddr ::1"}) {
        text +=
            QStringLiteral("        %1 tcp dport @%2 meta skuid != %3 reject with tcp reset\n"
                           "        %1 udp dport @%2 meta skuid != %3 reject\n")
                .arg(QLatin1String(loopback), QLatin1String(kEnginePorts), QString::number(owner));
    }
    text += QStringLiteral("    }\n");
    if (redirectDns && !resolver.isNull()) {
        text += QStringLiteral("    chain dns {\n"
                               "        type nat hook output priority -100; policy accept;\n"
                               "        oifname \"lo\" return\n"
                               "        meta mark %1 return\n"
                               "        ip daddr != %2 meta l4proto { tcp, udp } th dport 53 "
                               "dnat ip to %2\n"
                               "    }\n")
                    .arg(markText, resolver.toString());
    }
    text += QStringLiteral("    chain leak {\n"
                           "        type filter hook postrouting priority 0; policy drop;\n"
                           "        oifname \"lo\" accept\n"
                           "        oifname \"%1\" accept\n"
                           "        meta mark %2 accept\n"
                           "        meta l4proto { tcp, udp } th dport { 53, 853 } drop\n"
                           "        udp sport 68 udp dport 67 accept\n"
                           "        udp sport 546 udp dport 547 accept\n"
                           "        ip daddr %3 accept\n"
                           "        ip6 daddr %4 accept\n"
                           "        icmpv6 type { nd-router-solicit, nd-neighbor-solicit, "
                           "nd-neighbor-advert } accept\n"
                           "    }\n"
                           "}\n")
                .arg(device, markText, directSet(QAbstractSocket::IPv4Protocol),
                     directSet(QAbstractSocket::IPv6Protocol));
    return text.toUtf8();
}

std::optional<QString> TunnelFilter::install(const QString& device, quint32 mark, uint owner,
                                             const QHostAddress& resolver) {
    const QStringList fromInput{QStringLiteral("-f"), QStringLiteral("-")};
    const auto installed = nft(fromInput, ruleset(device, mark, owner, resolver));
    if (installed.ok) {
        return std::nullopt;
    }
    if (resolver.isNull()) {
        return installed.problem;
    }
    // A kernel without NAT cannot redirect name lookups; dropping them still keeps them inside.
    const auto dropping = nft(fromInput, ruleset(device, mark, owner, resolver, false));
    if (!dropping.ok) {
        return installed.problem;
    }
    qCWarning(lcProvider).noquote() << "name lookups to other resolvers are dropped, not sent to "
                                       "the tunnel's resolver:"
                                    << installed.problem;
    return std::nullopt;
}

std::optional<QString> TunnelFilter::guardEnginePorts(const QList<quint16>& ports) {
    auto text = QStringLiteral("flush set %1 %2\n").arg(table, QLatin1String(kEnginePorts));
    if (!ports.isEmpty()) {
        QStringList numbers;
        for (const auto port : ports) {
            numbers.append(QString::number(port));
        }
        text += QStringLiteral("add element %1 %2 { %3 }\n")
                    .arg(table, QLatin1String(kEnginePorts), numbers.join(QStringLiteral(", ")));
    }
    const auto guarded = nft({QStringLiteral("-f"), QStringLiteral("-")}, text.toUtf8());
    if (!guarded.ok) {
        return guarded.problem;
    }
    return std::nullopt;
}

void TunnelFilter::remove() {
    const auto removed = nft({QStringLiteral("-f"), QStringLiteral("-")},
                             QStringLiteral("table %1 {}\ndelete table %1\n").arg(table).toUtf8());
    if (!removed.ok) {
        qCWarning(lcProvider).noquote() << "cannot remove the tunnel's filter:" << removed.problem;
    }
}

bool TunnelFilter::isInstalled() {
    return nft({QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"),
                QStringLiteral("tovani")})
        .ok;
}

} // namespace tovani::provider
