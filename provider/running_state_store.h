#pragma once

#include <QString>

#include <optional>
#include <variant>

#include "platform/keychain/keychain_backend.h"
#include "tunnel-shared/running_state_items.h"
#include "tunnel-shared/vpn_persisted_state.h"

namespace tovani::provider {

// What one tunnel runs (its configuration and fallbacks), kept in the keychain
// while it runs, so that an on-demand start after a crash or at login brings
// back the same tunnel. Its item is the tunnel's own of RunningStateItems;
// removed when the tunnel is stopped on request (and by the supervisor that
// leaves it down, and the app at sign-out). The calls block for as long as
// the keychain does: run them off the thread that serves the tunnel.
class RunningStateStore {
public:
    RunningStateStore(platform::KeychainBackend& keychain, QString accessGroup,
                      const QString& tunnelName);

    // The kept state, or why there is none.
    std::variant<tunnel_shared::VpnPersistedState, QString> load() const;
    // Why the keychain did not keep it, or nothing when it did.
    std::optional<QString> save(const tunnel_shared::VpnPersistedState& state) const;
    // Why the kept state is still there, or nothing when it is gone.
    std::optional<QString> remove() const;

private:
    platform::KeychainBackend& keychain_;
    tunnel_shared::RunningStateItems items_;
    QString tunnel_;
};

} // namespace tovani::provider
