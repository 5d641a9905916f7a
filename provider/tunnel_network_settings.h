#pragma once

#include <QHostAddress>
#include <QString>

#include <optional>
#include <variant>

namespace tovani::provider {

// What the host's network needs from an engine configuration: the TUN device
// its "tun" inbound attaches to, with its address, MTU and DNS server.
struct TunnelNetworkSettings {
    // The device every configuration the provider runs names.
    static constexpr const char* tunnelDevice = "tovani-tun";

    QString device;
    int mtu = 0;
    // The device's IPv4 address and prefix length.
    QHostAddress address;
    int prefixLength = 0;
    // The resolver the tunnel's DNS goes to; null when the configuration names none.
    QHostAddress dnsServer;

    bool operator==(const TunnelNetworkSettings&) const = default;

    // Whether `name` is a device a set-up may make: a kernel interface name
    // (at most 15 characters) that no ip or nft argument could misread.
    static bool isDeviceName(const QString& name);

    // The settings of the configuration's tun inbound, or why they cannot be used.
    static std::variant<TunnelNetworkSettings, QString> fromConfig(const QString& config);
};

} // namespace tovani::provider
