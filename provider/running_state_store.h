#pragma once

#include <QString>

#include <variant>

#include "platform/keychain/keychain_backend.h"
#include "tunnel-shared/vpn_persisted_state.h"

namespace tovani::provider {

// What one tunnel runs (its configuration and fallbacks), kept in the keychain
// while it runs, so that an on-demand start after a crash or at login brings
// back the same tunnel. One item per tunnel, named after it; removed when the
// tunnel is stopped on request.
class RunningStateStore {
public:
    RunningStateStore(platform::KeychainBackend& keychain, QString accessGroup,
                      const QString& tunnelName);

    // The kept state, or why there is none.
    std::variant<tunnel_shared::VpnPersistedState, QString> load() const;
    // False when the keychain refused it.
    bool save(const tunnel_shared::VpnPersistedState& state) const;
    void remove() const;

private:
    platform::KeychainBackend& keychain_;
    platform::KeychainQuery query_;
};

} // namespace tovani::provider
