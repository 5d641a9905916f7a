#pragma once

#include <QString>
#include <QStringList>

#include "platform/keychain/keychain_backend.h"

namespace tovani::tunnel_shared {

// The keychain items in which tunnel providers keep what their tunnels run,
// one per tunnel, named after its VPN configuration. They are in the service
// and access group of the state the app shares with its provider, whatever
// group the app's own items use, so the app and the supervisor find the
// provider's items. The calls block for as long as the keychain does.
class RunningStateItems {
public:
    // `accessGroup`: the build's shared group unless a test names another.
    explicit RunningStateItems(platform::KeychainBackend& keychain, QString accessGroup = {});

    // The item of the tunnel of configuration `tunnel`.
    platform::KeychainQuery query(const QString& tunnel) const;
    // Deletes the item of `tunnel`; success also when there is none.
    int remove(const QString& tunnel) const;
    // Deletes the items of every tunnel but those in `kept`, going on past a
    // failure; success also when there are none, else the first failure.
    int removeAllBut(const QStringList& kept) const;

private:
    platform::KeychainBackend& keychain_;
    QString accessGroup_;
};

} // namespace tovani::tunnel_shared
