/*
 * Names, finds and deletes the keychain items of the tunnels' running state. An item's account is
 * a fixed prefix plus the tunnel's name, so the bulk deletion can list accounts by prefix, cut it
 * off to compare with the names to keep, and delete the rest one by one.
 */
#include "tunnel-shared/running_state_items.h"

#include "tunnel-shared/shared_vpn_state_vault.h"

namespace tovani::tunnel_shared {

namespace status = platform::keychain_status;

namespace {

const QString kAccountPrefix = QStringLiteral("running-state-v1:");

} // namespace

RunningStateItems::RunningStateItems(platform::KeychainBackend& keychain, QString accessGroup)
    : keychain_(keychain),
      accessGroup_(accessGroup.isEmpty() ? SharedVpnStateVault::configuredAccessGroup()
                                         : std::move(accessGroup)) {}

platform::KeychainQuery RunningStateItems::query(const QString& tunnel) const {
    return {SharedVpnStateVault::service, kAccountPrefix + tunnel, accessGroup_};
}

int RunningStateItems::remove(const QString& tunnel) const {
    const int result = keychain_.remove(query(tunnel));
    return result == status::itemNotFound ? status::success : result;
}

int RunningStateItems::removeAllBut(const QStringList& kept) const {
    QStringList accounts;
    if (const int result = keychain_.accounts(SharedVpnStateVault::service, accessGroup_,
                                              kAccountPrefix, &accounts);
        result != status::success) {
        // Without the list nothing is deleted, and the keychain's status goes back as it is.
        return result;
    }
    // One that cannot go does not keep the others.
    int first = status::success;
    for (const QString& account : accounts) {
        const QString tunnel = account.mid(kAccountPrefix.size());
        if (kept.contains(tunnel)) {
            continue;
        }
        // The deletion is in the initializer, so it runs for each tunnel not kept; the condition
        // only stops later results from replacing the first failure.
        if (const int result = remove(tunnel); first == status::success) {
            first = result;
        }
    }
    return first;
}

} // namespace tovani::tunnel_shared
