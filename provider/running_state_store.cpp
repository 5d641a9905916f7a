#include "provider/running_state_store.h"

#include "tunnel-shared/shared_vpn_state_vault.h"

namespace tovani::provider {

namespace status = platform::keychain_status;
using tunnel_shared::VpnPersistedState;

RunningStateStore::RunningStateStore(platform::KeychainBackend& keychain, QString accessGroup,
                                     const QString& tunnelName)
    : keychain_(keychain), query_{tunnel_shared::SharedVpnStateVault::service,
                                  QStringLiteral("running-state-v1:%1").arg(tunnelName),
                                  std::move(accessGroup)} {}

std::variant<VpnPersistedState, QString> RunningStateStore::load() const {
    platform::KeychainItem item;
    const int result = keychain_.copyMatching(query_, &item);
    if (result == status::itemNotFound) {
        return QStringLiteral("no running tunnel state is kept");
    }
    if (result != status::success) {
        return QStringLiteral("the keychain answered %1").arg(result);
    }
    const auto state = VpnPersistedState::fromJson(item.data);
    if (!state || !state->isValid()) {
        return QStringLiteral("the kept tunnel state is damaged");
    }
    return VpnPersistedState(state->config, state->fallbacks);
}

bool RunningStateStore::save(const VpnPersistedState& state) const {
    const auto data = state.toJson();
    int result = keychain_.update(query_, data);
    if (result == status::itemNotFound) {
        result = keychain_.add(query_, data);
    }
    return result == status::success;
}

void RunningStateStore::remove() const {
    keychain_.remove(query_);
}

} // namespace tovani::provider
