#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

#include <sys/types.h>

namespace tovani::provider {

// The nftables table that holds while a tunnel is up: what leaves the host
// goes through the tunnel device or carries the engine's mark, or it goes to
// loopback, a network the routing rules reach directly (DHCP and neighbour
// discovery included); everything else is dropped. Name lookups (port 53) to
// any resolver but the tunnel's are sent to the tunnel's resolver, and DNS
// over TLS to any of them is dropped, so no local resolver is asked. The
// engine's loopback inbounds (their ports change at every engine start) answer
// only the tunnel's owner: other users' connections to them are refused.
//
// The table replaces an earlier one in one transaction, so it never has a gap.
class TunnelFilter {
public:
    // The family and name of the table; nothing else of the ruleset is touched.
    static constexpr const char* table = "inet tovani";

    // The networks of one family that the routing rules reach directly, around the tunnel.
    static QStringList directNetworks(QAbstractSocket::NetworkLayerProtocol family);

    // The ruleset, as nft lines, for the tunnel device `device`, whose engine marks its own
    // sockets with `mark` and runs as the user `owner`; `resolver` null: port
    // 53 is dropped, not redirected. Its set of engine ports starts empty.
    static QStringList ruleset(const QString& device, quint32 mark, uint owner,
                               const QHostAddress& resolver, bool redirectDns = true);

    // Puts the table in place, or replaces it; nothing when done, else why not.
    static std::optional<QString> install(const QString& device, quint32 mark, uint owner,
                                          const QHostAddress& resolver);
    // Makes `ports` the engine's loopback ports that only the owner reaches,
    // replacing the earlier ones in one transaction; nothing when done, else
    // why not (there is no table, say).
    static std::optional<QString> guardEnginePorts(const QList<quint16>& ports);
    // Removes the table; nothing happens when there is none.
    static void remove();

    struct Shown {
        bool installed = false;
        // The users its rules let reach the engine's ports: its owner.
        QList<uid_t> owners;
    };
    // Whether the table is in place and whose it is, or why that cannot be told.
    static std::variant<Shown, QString> show();
    // Whether the table is in place, asked of the kernel directly (no program
    // runs, so it is cheap enough to ask often), or why that cannot be told.
    static std::variant<bool, QString> isInstalled();
};

} // namespace tovani::provider
