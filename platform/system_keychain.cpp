/*
 * Gives every caller the same keychain, built on the first call.
 */
#include "platform/system_keychain.h"

#include "platform/secret_service_keychain.h"

namespace tovani::platform {

KeychainBackend& systemKeychain() {
    static SecretServiceKeychain keychain;
    return keychain;
}

} // namespace tovani::platform
