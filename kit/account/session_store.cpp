/*
 * Saves and loads the session and the provisioning capability through Keychain, converting each to
 * and from JSON on the way. Saving a session ends by loading it again through the same path that
 * later readers use, so success means the item can be both read and decoded. Clearing removes both
 * items together.
 */
#include "kit/account/session_store.h"

#include "kit/api/answers/provisioning_capability.h"

namespace tovani::kit {

// The import from the earlier edition looks up its session item under this same name, so changing
// it would lose stored sessions and break that import.
QString SessionStore::sessionAccount() {
    return QStringLiteral("tovani.session.secrets.v1");
}

QString SessionStore::provisioningAccount() {
    return QStringLiteral("tovani.provisioning.capability.v1");
}

std::optional<Session> SessionStore::load(const std::optional<QString>& accessGroup,
                                          const KeychainOperations& operations) {
    const auto data = Keychain::read(sessionAccount(), accessGroup, operations);
    if (!data) {
        return std::nullopt;
    }
    // An undecodable item is logged but not deleted; the caller sees the same empty result as for
    // a missing one.
    auto session = Session::fromJson(*data);
    if (!session) {
        qCWarning(keychainLog) << "stored session is not readable; treated as signed out";
    }
    return session;
}

bool SessionStore::save(const Session& session, const std::optional<QString>& accessGroup,
                        const KeychainOperations& operations) {
    const auto data = session.toJson();
    if (!data) {
        qCWarning(keychainLog) << "session not stored: a time is not a finite number";
        return false;
    }
    if (!Keychain::write(*data, sessionAccount(), accessGroup, operations)) {
        return false;
    }
    // An empty load result also differs from the session, so a missing or undecodable item fails
    // here too.
    if (load(accessGroup, operations) != session) {
        qCWarning(keychainLog) << "stored session does not read back equal";
        return false;
    }
    return true;
}

void SessionStore::clear(const KeychainOperations& operations) {
    Keychain::remove(sessionAccount(), operations);
    Keychain::remove(provisioningAccount(), operations);
}

std::optional<ProvisioningCapability>
SessionStore::loadProvisioning(const std::optional<QString>& accessGroup,
                               const KeychainOperations& operations) {
    const auto data = Keychain::read(provisioningAccount(), accessGroup, operations);
    return data ? ProvisioningCapability::fromJson(*data) : std::nullopt;
}

void SessionStore::saveProvisioning(const std::optional<ProvisioningCapability>& capability,
                                    const std::optional<QString>& accessGroup,
                                    const KeychainOperations& operations) {
    // A capability that gives no JSON is treated like none at all, so an older stored one does not
    // linger.
    if (const auto data = capability ? capability->toJson() : std::nullopt) {
        Keychain::write(*data, provisioningAccount(), accessGroup, operations);
        return;
    }
    Keychain::remove(provisioningAccount(), operations);
}

} // namespace tovani::kit
