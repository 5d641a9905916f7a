#include "platform/keychain/system_keychain.h"

#include "platform/keychain/secret_service_keychain.h"

namespace tovani::platform {

KeychainBackend& systemKeychain() {
    // Never destroyed: a call still waiting on a worker at exit keeps using it.
    static auto* keychain = new SecretServiceKeychain();
    return *keychain;
}

} // namespace tovani::platform
