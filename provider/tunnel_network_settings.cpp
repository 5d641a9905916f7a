/*
 * Reads the tunnel's network settings out of the engine's JSON configuration. fromConfig takes the
 * first tun inbound and checks its device name, MTU and gateway in that order, returning a reason
 * at the first that fails. The DNS server alone is optional. Absent JSON values turn into empty
 * strings or zero, which the same checks then refuse.
 */
#include "provider/tunnel_network_settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace tovani::provider {

namespace {

// A gateway written without a prefix gets a point-to-point sized network.
constexpr int kDefaultPrefixLength = 30;
constexpr int kMinimumMtu = 576;
constexpr int kMaximumMtu = 65535;

std::optional<QJsonObject> tunInbound(const QJsonObject& config) {
    for (const auto& inbound : config.value(QStringLiteral("inbounds")).toArray()) {
        const auto object = inbound.toObject();
        if (object.value(QStringLiteral("protocol")).toString() == QStringLiteral("tun")) {
            return object.value(QStringLiteral("settings")).toObject();
        }
    }
    return std::nullopt;
}

} // namespace

bool TunnelNetworkSettings::isDeviceName(const QString& name) {
    // Anchored to the very end: `$` alone also matches before a final newline.
    static const QRegularExpression deviceName(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_][A-Za-z0-9_.-]{0,14}")));
    return deviceName.match(name).hasMatch();
}

std::variant<TunnelNetworkSettings, QString>
TunnelNetworkSettings::fromConfig(const QString& config) {
    // Text that is no JSON gives an empty object, so it is reported as having no tun inbound.
    const auto document = QJsonDocument::fromJson(config.toUtf8());
    const auto settings = tunInbound(document.object());
    if (!settings) {
        return QStringLiteral("the configuration has no tun inbound");
    }
    TunnelNetworkSettings network;
    network.device = settings->value(QStringLiteral("name")).toString();
    if (!isDeviceName(network.device)) {
        return QStringLiteral("the tun inbound names no usable device");
    }
    network.mtu = settings->value(QStringLiteral("mtu")).toInt(0);
    if (network.mtu < kMinimumMtu || network.mtu > kMaximumMtu) {
        return QStringLiteral("the tun inbound's MTU is out of range");
    }
    auto gateway = settings->value(QStringLiteral("gateway")).toArray().at(0).toString();
    if (!gateway.contains(QLatin1Char('/'))) {
        gateway += QStringLiteral("/%1").arg(kDefaultPrefixLength);
    }
    const auto subnet = QHostAddress::parseSubnet(gateway);
    const auto address = QHostAddress(gateway.section(QLatin1Char('/'), 0, 0));
    if (subnet.first.isNull() || address.protocol() != QAbstractSocket::IPv4Protocol ||
        subnet.second < 1 || subnet.second > 32) {
        return QStringLiteral("the tun inbound's gateway is not an IPv4 address");
    }
    network.address = address;
    network.prefixLength = subnet.second;
    const QHostAddress dns(settings->value(QStringLiteral("dns")).toArray().at(0).toString());
    // A missing or non-IPv4 DNS entry leaves dnsServer as it was constructed instead of failing.
    if (dns.protocol() == QAbstractSocket::IPv4Protocol) {
        network.dnsServer = dns;
    }
    return network;
}

} // namespace tovani::provider
