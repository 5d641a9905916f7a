/*
 * Keeps one tunnel's state as JSON in a keychain item, looked up through RunningStateItems by the
 * tunnel's name. Keychain statuses are turned into texts for people, so callers learn that
 * something failed and why, but get no code to branch on.
 */
#include "provider/running_state_store.h"

namespace tovani::provider {

namespace status = platform::keychain_status;
using tunnel_shared::VpnPersistedState;

namespace {

QString keychainProblem(int result) {
    return result == status::notAvailable
               ? QStringLiteral("the keychain is not available (status %1): no secret service "
                                "answered")
                     .arg(result)
               : QStringLiteral("the keychain answered status %1").arg(result);
}

} // namespace

RunningStateStore::RunningStateStore(platform::KeychainBackend& keychain, QString accessGroup,
                                     const QString& tunnelName)
    : keychain_(keychain), items_(keychain, std::move(accessGroup)), tunnel_(tunnelName) {}

std::variant<VpnPersistedState, QString> RunningStateStore::load() const {
    platform::KeychainItem item;
    const int result = keychain_.copyMatching(items_.query(tunnel_), &item);
    if (result == status::itemNotFound) {
        return QStringLiteral("no running tunnel state is kept");
    }
    if (result != status::success) {
        return QStringLiteral("the kept tunnel state cannot be read: %1")
            .arg(keychainProblem(result));
    }
    const auto state = VpnPersistedState::fromJson(item.data);
    // Both tests are needed: the data may not parse, or may parse to a state that fails its own
    // validity check.
    if (!state || !state->isValid()) {
        return QStringLiteral("the kept tunnel state is damaged");
    }
    return VpnPersistedState(state->config, state->fallbacks);
}

std::optional<QString> RunningStateStore::save(const VpnPersistedState& state) const {
    const auto data = state.toJson();
    const auto query = items_.query(tunnel_);
    // An item kept earlier is updated; add() runs only when there is none, and another failure is
    // reported without trying it.
    int result = keychain_.update(query, data);
    if (result == status::itemNotFound) {
        result = keychain_.add(query, data);
    }
    if (result != status::success) {
        return keychainProblem(result);
    }
    return std::nullopt;
}

std::optional<QString> RunningStateStore::remove() const {
    // Whether an absent item counts as removed depends on the status RunningStateItems gives for
    // it.
    if (const int result = items_.remove(tunnel_); result != status::success) {
        return keychainProblem(result);
    }
    return std::nullopt;
}

} // namespace tovani::provider
