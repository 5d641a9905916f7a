#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <optional>
#include <variant>

namespace tovani::provider {

// What the kernel shows of a tunnel's set-up in this network namespace, and
// whose it is. The kernel, never a file, tells whether a set-up is in place
// and which user's it is: a TUN device names the user it was made for, the
// filter names its owner in its rules. Rules and routes carry the tunnel's
// routing protocol and nothing of a user; alone they route nothing.
struct KernelSetUp {
    // A device of the set-up: a TUN device made for a user (what a
    // set-up makes; nothing else counts, whatever its name) that the tunnel's
    // table routes to or that is named as the tunnel's device. `owner`: the
    // user it was made for; `attached`: a process (a live tunnel's engine) has
    // it open, whether the device is set up or down.
    struct Device {
        QString name;
        std::optional<uid_t> owner;
        bool attached = false;
    };

    // Rules and routes of the tunnel's routing protocol are in place.
    bool tagged = false;
    bool filter = false;
    // The users the filter lets reach the engine's loopback ports: its owner.
    QList<uid_t> filterOwners;
    QList<Device> devices;
    // Every device the tunnel's table routes to, TUN or not.
    QStringList routed;
    // The resolvers the tunnel's resolver rules send into the tunnel.
    QList<QHostAddress> resolvers;

    bool any() const { return tagged || filter || !devices.isEmpty(); }
    // A device of the set-up is open in a live process: a tunnel still runs on it.
    const Device* attachedDevice() const;
    // What a lift by `user` (the administrator's when none) removes: its
    // devices, the rules and routes, and the filter unless it is kept. Also
    // what of `user`'s set-up is still there: all tagged rules and routes
    // count, as while a tunnel holds the lock they are its own.
    KernelSetUp liftedBy(std::optional<uid_t> user, bool filterKept) const;
    // Every user the kernel names as the set-up's, once each.
    QList<uid_t> owners() const;
    // A short account of what is in place, for messages: "its filter, its device tovani-tun".
    QString described() const;

    // What is in place now, or why it cannot be told: a listing that fails,
    // is killed or does not parse is never taken for "nothing in place".
    static std::variant<KernelSetUp, QString> now();
    // `users` as a message names them: "0, 1000".
    static QString userIds(const QList<uid_t>& users);
};

} // namespace tovani::provider
