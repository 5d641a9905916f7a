#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

#include "provider/network_owner_lock.h"
#include "provider/tunnel_network_settings.h"

namespace tovani::provider {

// The host network around a running tunnel: the TUN device (persistent and
// owned by the user, so the engine can attach to it without privilege), its
// address and MTU; policy rules that send the networks the configuration
// reaches directly (private, link-local, multicast) to the main table and
// everything else, IPv4 and IPv6, to the tunnel's table, apart from sockets
// carrying the engine's mark (its own connections). IPv6 is refused in that
// table: the engine carries none. A filter (TunnelFilter) drops what would
// still leave another way, and keeps name lookups inside; the tunnel's DNS is
// also set in systemd-resolved when it runs.
//
// One tunnel owns the set-up at a time: it holds a lock for as long as its
// set-up is in place, and nothing touches a set-up whose owner lives.
// Before changing anything it records the device in a file, so that what a
// provider left when it died is removed later. Rules and the routing table
// have fixed numbers of their own and are removed by them; a recorded device
// is removed only when it is a TUN device of this user.
//
// Kill switch: a tunnel that ends without being asked to while the file
// `keepFilter` exists (the on-demand rule is on) keeps its filter, so nothing
// leaves in the clear until a tunnel is back, or a clean-up without that file
// removes it.
class TunnelNetwork {
public:
    // Socket mark of the engine's own connections, and the routing table of the tunnel.
    static constexpr quint32 engineMark = 0x746e;
    static constexpr int routingTable = 29806;
    // Priorities of the rules: the engine's own sockets to main, the tunnel's
    // resolver into the tunnel, the directly reached networks to main, then
    // everything else but the engine's own into the tunnel.
    static constexpr int engineRulePriority = 5208;
    static constexpr int resolverRulePriority = 5209;
    static constexpr int directRulePriority = 5210;
    static constexpr int tunnelRulePriority = 5211;

    struct Files {
        // What is set up, for the next owner to remove.
        QString record;
        // Held by the owner.
        QString lock;
        // While it exists, an unexpected end keeps the filter.
        QString keepFilter;

        // The files of the tunnel of configuration `name` in the providers' private folder.
        static Files in(const QString& runtimeFolder, const QString& name);
    };

    enum class Ending { requested, unexpected };

    TunnelNetwork(Files files, uint ownerUserId);
    ~TunnelNetwork();
    TunnelNetwork(const TunnelNetwork&) = delete;
    TunnelNetwork& operator=(const TunnelNetwork&) = delete;

    // Takes ownership, removes leftovers, then sets everything up for
    // `settings`. Nothing when it is in place, else why not (and nothing of it
    // is left, apart from a filter an unexpected end keeps).
    std::optional<QString> setUp(const TunnelNetworkSettings& settings);
    // Removes everything (an unexpected end under the kill switch: all but the
    // filter) and lets ownership go; safe to call at any time and more than once.
    void tearDown(Ending ending = Ending::requested);
    // The device is up and the rule that routes into it is there.
    bool isInPlace() const;
    std::optional<TunnelNetworkSettings> settings() const { return settings_; }
    // Lets only the owner reach the engine's loopback `ports` (those of its
    // current run) while the set-up is in place; nothing when done, else why not.
    std::optional<QString> guardEnginePorts(const QList<quint16>& ports) const;

    // Removes what a provider that ended left, as its record tells, unless a
    // live tunnel owns the set-up (then false). A filter kept by the kill switch
    // stays while the record's kill-switch file exists.
    static bool removeLeftovers(const Files& files, uint ownerUserId);

private:
    std::optional<QString> build(const TunnelNetworkSettings& settings);
    // The device to remove along with the rules: the one this tunnel made, or
    // the set-up's or the record's when it is a TUN device of this user.
    QString ownedDevice(const std::optional<QJsonObject>& recorded) const;

    Files files_;
    uint ownerUserId_;
    NetworkOwnerLock lock_;
    std::optional<TunnelNetworkSettings> settings_;
    bool deviceMade_ = false;
};

} // namespace tovani::provider
