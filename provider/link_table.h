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
    bool tun = false;
    // The user a TUN device was made for, in this process's user namespace.
    std::optional<uid_t> owner;
    bool up = false;
    // The kernel reports a carrier: for a TUN device, a process has it open.
    bool attached = false;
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
