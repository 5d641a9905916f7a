#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace tovani::tunnel_shared {

// Edits of a finished Xray configuration text that the tunnel side applies at
// run time, and the private networks the routing rules send direct.
class XrayRuntimeConfig {
public:
    XrayRuntimeConfig() = delete;

    struct Patched {
        QString text;
        // True exactly when at least one inbound port was set.
        bool portsSet = false;
    };

    // Ten CIDR texts of private and special networks, in a fixed order.
    static const QStringList& privateNetworks();

    // Sets the ports of the "metrics_in" and "health_in" inbounds and, when
    // asked, removes geo references. Unreadable input or nothing to change
    // gives back the input text unchanged. A rewritten text is a fresh compact
    // serialisation (keys sorted), not the builder's byte form.
    static Patched patch(const QString& config, std::optional<int> metricsPort,
                         std::optional<int> healthPort, bool stripGeoAssets);

    // The login of the engine's loopback health inbound: random, new at every start.
    struct HealthLogin {
        QString user;
        QString password;

        static HealthLogin fresh();
        // The SOCKS5 username/password request (RFC 1929) that presents it.
        QByteArray message() const;
    };

    // Makes the "health_in" inbound ask for `login` (SOCKS password
    // authentication). Nothing for unreadable input or without that inbound.
    static std::optional<QString> requireHealthLogin(const QString& config,
                                                     const HealthLogin& login);

    // Why the engine must not run `config` (naming the offending key's path),
    // or nothing for exactly the shapes `kit::XrayConfigBuilder` writes, before
    // or after the edits of this class (builderConfigShape()): the socket mark
    // only where it is `ownMark`, none at all without it.
    static std::optional<QString> unacceptedShape(const QString& config,
                                                  std::optional<quint32> ownMark);

    // Gives every outbound's sockets the mark `mark` (its "streamSettings"
    // "sockopt"), so that the host can route the engine's own connections
    // around the tunnel. Unreadable input, or a configuration without a list
    // of outbound objects, gives back nothing.
    static std::optional<QString> markOutbounds(const QString& config, quint32 mark);

    // True when the text holds a JSON string starting with "geoip:" or "geosite:".
    static bool containsGeoReferences(const QString& config);

    // Replaces "geoip:private" by the private networks and drops other geo
    // entries from the routing rules; a rule left without entries is dropped.
    // True when it changed anything.
    static bool stripGeoAssets(QJsonObject& config);
};

} // namespace tovani::tunnel_shared
