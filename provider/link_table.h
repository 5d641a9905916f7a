#pragma once

#include <QList>
#include <QString>

#include <sys/types.h>

#include <optional>
#include <variant>

namespace tovani::provider {

// One network device of this namespace as the kernel reports it.
struct NetworkLink {
    QString name;
    // A TUN device (not a TAP device).
    bool tun = false;
    // The user a TUN device was made for, in this process's user namespace.
    std::optional<uid_t> owner;
    // Administratively up (IFF_UP).
    bool up = false;
    // The kernel reports a carrier (IFLA_CARRIER, which holds also while the
    // device is set down): for a TUN device, a process has it open.
    bool attached = false;

    // What a tunnel's set-up makes: a TUN device made for a user. Nothing
    // else is ever taken for a tunnel's device, whatever its name.
    bool isTunnelDevice() const { return tun && owner.has_value(); }
};

// The devices of this network namespace, read from the kernel over netlink,
// so a TUN device's owner is the number the kernel keeps, never a user name
// mapped back through the user database.
class LinkTable {
public:
    // Every device, or why they cannot be read.
    static std::variant<QList<NetworkLink>, QString> read();
    // The device `name`; nothing when there is none or the table cannot be read.
    static std::optional<NetworkLink> named(const QString& name);
};

} // namespace tovani::provider
