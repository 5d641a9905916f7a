#include "platform/keychain/system_keychain.h"

#include "platform/keychain/secret_service_keychain.h"

namespace tovani::platform {

KeychainBackend& systemKeychain() {
    static SecretServiceKeychain keychain;
    return keychain;
}

} // namespace tovani::platform
