/*
 * Loads, saves and deletes one VPN state in a keychain item. Each operation first builds the
 * item's query, so an unusable access group ends it before the keychain is called. A save runs in
 * a fixed order: validate, normalise, write, then load again and compare, and keychain failures
 * come back with their status.
 */
#include "tunnel-shared/shared_vpn_state_vault.h"

namespace tovani::tunnel_shared {

namespace status = platform::keychain_status;

QString SharedVpnStateVault::configuredAccessGroup() {
    return QStringLiteral(TOVANI_KEYCHAIN_ACCESS_GROUP);
}

SharedVpnStateVault::SharedVpnStateVault(platform::KeychainBackend& keychain,
                                         std::optional<QString> accessGroupSetting)
    : keychain_(keychain), accessGroupSetting_(std::move(accessGroupSetting)) {}

std::optional<QString> SharedVpnStateVault::accessGroup() const {
    if (!accessGroupSetting_ || accessGroupSetting_->isEmpty() ||
        accessGroupSetting_->contains(QLatin1String("$("))) {
        return std::nullopt;
    }
    return accessGroupSetting_;
}

VaultResult<platform::KeychainQuery> SharedVpnStateVault::query() const {
    auto group = accessGroup();
    if (!group) {
        return VpnStateVaultError::Kind::missingAccessGroup;
    }
    return platform::KeychainQuery{service, account, std::move(group)};
}

VaultResult<std::optional<VpnPersistedState>> SharedVpnStateVault::load() const {
    const auto itemQuery = query();
    if (!itemQuery.ok()) {
        return itemQuery.error();
    }
    platform::KeychainItem item;
    const int result = keychain_.copyMatching(itemQuery.value(), &item);
    if (result == status::itemNotFound) {
        return std::optional<VpnPersistedState>();
    }
    if (result != status::success) {
        return VpnStateVaultError::keychainStatus(result);
    }
    const auto stored = VpnPersistedState::fromJson(item.data);
    if (!stored || !stored->isValid()) {
        return VpnStateVaultError::Kind::invalidPayload;
    }
    // Built anew from its two parts, so that an item stored in another form is normalised on the
    // way out too.
    return std::optional(VpnPersistedState(stored->config, stored->fallbacks));
}

VaultStatus SharedVpnStateVault::save(const VpnPersistedState& state) const {
    if (!state.isValid()) {
        return VpnStateVaultError::Kind::invalidPayload;
    }
    // The normalised form is both written and compared. `load` normalises as well, so comparing
    // with the caller's `state` could fail after a good write.
    const VpnPersistedState normalised(state.config, state.fallbacks);
    const QByteArray data = normalised.toJson();
    const auto itemQuery = query();
    if (!itemQuery.ok()) {
        return itemQuery.error();
    }
    // Only a missing item leads to `add`; any other failure of the update is returned without a
    // second attempt.
    int result = keychain_.update(itemQuery.value(), data);
    if (result == status::itemNotFound) {
        result = keychain_.add(itemQuery.value(), data);
    }
    if (result != status::success) {
        return VpnStateVaultError::keychainStatus(result);
    }
    const auto readBack = load();
    if (!readBack.ok()) {
        return readBack.error();
    }
    // An item that is gone by now counts as a failed comparison, just like one with another
    // content.
    if (!readBack.value() || *readBack.value() != normalised) {
        return VpnStateVaultError::Kind::verificationFailed;
    }
    return std::monostate();
}

VaultStatus SharedVpnStateVault::remove() const {
    const auto itemQuery = query();
    if (!itemQuery.ok()) {
        return itemQuery.error();
    }
    const int result = keychain_.remove(itemQuery.value());
    if (result != status::success && result != status::itemNotFound) {
        return VpnStateVaultError::keychainStatus(result);
    }
    return std::monostate();
}

} // namespace tovani::tunnel_shared
