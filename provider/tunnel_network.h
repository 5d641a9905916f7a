#pragma once

#include <QString>

#include <optional>

#include "provider/tunnel_network_settings.h"

namespace tovani::provider {

// The host network around a running tunnel: the TUN device (persistent and
// owned by the user, so the engine can attach to it without privilege), its
// address and MTU; IPv4 default routing into it by policy rules, so that
// sockets carrying the engine's mark (its own connections) and routes more
// specific than a default (the local networks) bypass it; IPv6 refused
// unless local, so nothing leaks past the tunnel; and the tunnel's DNS
// through systemd-resolved.
//
// Before changing anything it records the device in a file, so that what a
// provider left when it died is removed by the next one. Rules and the
// routing table have fixed numbers of their own and are removed by them; a
// recorded device is removed only when it is a TUN device of this user.
class TunnelNetwork {
public:
    // Socket mark of the engine's own connections, and the routing table of the tunnel.
    static constexpr quint32 engineMark = 0x746e;
    static constexpr int routingTable = 0x746e;
    // Priorities of the two rules: main table without its default routes, then the tunnel.
    static constexpr int localRulePriority = 5210;
    static constexpr int tunnelRulePriority = 5211;

    TunnelNetwork(QString recordFile, uint ownerUserId);
    ~TunnelNetwork();
    TunnelNetwork(const TunnelNetwork&) = delete;
    TunnelNetwork& operator=(const TunnelNetwork&) = delete;

    // Removes leftovers, then sets everything up for `settings`. Nothing when
    // it is in place, else why not (and nothing of it is left).
    std::optional<QString> setUp(const TunnelNetworkSettings& settings);
    // Removes everything; safe to call at any time and more than once.
    void tearDown();
    // The device is up and the rule that routes into it is there.
    bool isInPlace() const;
    std::optional<TunnelNetworkSettings> settings() const { return settings_; }

    // Removes what a provider that died left, as recorded in `recordFile`;
    // does nothing when there is no record.
    static void removeLeftovers(const QString& recordFile, uint ownerUserId);

private:
    std::optional<QString> build(const TunnelNetworkSettings& settings);

    QString recordFile_;
    uint ownerUserId_;
    std::optional<TunnelNetworkSettings> settings_;
};

} // namespace tovani::provider
