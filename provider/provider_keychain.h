#pragma once

#include "platform/keychain/keychain_backend.h"

namespace tovani::provider {

// The tunnel provider's keychain: the session's Secret Service with a time-out
// well below the app's connect deadline, so a start that needs a kept state
// hears the keychain's answer, or its silence, in time to say why it failed.
platform::KeychainBackend& providerKeychain();

} // namespace tovani::provider
