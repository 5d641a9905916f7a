#pragma once

#include <QString>

#include <optional>

#include "platform/keychain/keychain_backend.h"
#include "tunnel-shared/vpn_persisted_state.h"
#include "tunnel-shared/vpn_state_vault_error.h"

namespace tovani::tunnel_shared {

// Keeps one VpnPersistedState as a keychain item in the access group the app
// shares with its tunnel provider. Every save is read back and compared.
class SharedVpnStateVault {
public:
    inline static const QString service = QStringLiteral("app.tovani.Tovani.vpn-state");
    inline static const QString account = QStringLiteral("sticky-state-v1");

    // The access group this build shares with its tunnel provider; never empty.
    static QString configuredAccessGroup();

    // `accessGroupSetting` is the configured shared access group as written in
    // the app's settings; see accessGroup() for when it counts.
    SharedVpnStateVault(platform::KeychainBackend& keychain,
                        std::optional<QString> accessGroupSetting);

    platform::KeychainBackend& keychain() const { return keychain_; }

    // The setting when it is not empty and holds no unexpanded build variable "$(".
    std::optional<QString> accessGroup() const;
    // The item's query; missingAccessGroup without an access group.
    VaultResult<platform::KeychainQuery> query() const;

    // The stored state, normalised; nothing when no item exists.
    VaultResult<std::optional<VpnPersistedState>> load() const;
    // Stores the normalised form of a valid state, then reads it back and
    // compares. A failed comparison leaves the new data stored.
    VaultStatus save(const VpnPersistedState& state) const;
    // Deletes the item; succeeds when none exists.
    VaultStatus remove() const;

private:
    platform::KeychainBackend& keychain_;
    std::optional<QString> accessGroupSetting_;
};

} // namespace tovani::tunnel_shared
