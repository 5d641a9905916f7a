#pragma once

#include <QString>

#include <optional>

#include "kit/account/keychain.h"
#include "kit/account/session.h"

namespace tovani::kit {

struct ProvisioningCapability;

// Keeps the signed-in Session and a pending provisioning capability as two JSON
// keychain items. No state of its own; failures give nothing or false (and are
// logged), never an error. Tests pass their own group and operations.
class SessionStore {
public:
    SessionStore() = delete;

    // The items' names.
    static QString sessionAccount();
    static QString provisioningAccount();

    // The stored session; nothing when missing, unreadable or not decodable.
    static std::optional<Session>
    load(const std::optional<QString>& accessGroup = Keychain::accessGroup(),
         const KeychainOperations& operations = KeychainOperations::system());

    // Stores the session and reads it back; true when it reads back equal. A
    // session JSON cannot carry is refused before anything is written; a failed
    // or differing read-back leaves the written data in place.
    static bool save(const Session& session,
                     const std::optional<QString>& accessGroup = Keychain::accessGroup(),
                     const KeychainOperations& operations = KeychainOperations::system());

    // Deletes the session and provisioning items from every access group.
    static void clear(const KeychainOperations& operations = KeychainOperations::system());

    static std::optional<ProvisioningCapability>
    loadProvisioning(const std::optional<QString>& accessGroup = Keychain::accessGroup(),
                     const KeychainOperations& operations = KeychainOperations::system());

    // Stores the capability, or deletes the stored one when there is none.
    static void
    saveProvisioning(const std::optional<ProvisioningCapability>& capability,
                     const std::optional<QString>& accessGroup = Keychain::accessGroup(),
                     const KeychainOperations& operations = KeychainOperations::system());
};

} // namespace tovani::kit
