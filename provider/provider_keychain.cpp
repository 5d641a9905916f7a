#include "provider/provider_keychain.h"

#include "platform/keychain/secret_service_keychain.h"

namespace tovani::provider {

platform::KeychainBackend& providerKeychain() {
    // Never destroyed: a call still waiting on the keychain queue at exit keeps using it.
    static auto* keychain = new platform::SecretServiceKeychain(std::chrono::seconds(10));
    return *keychain;
}

} // namespace tovani::provider
