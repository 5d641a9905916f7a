#pragma once

#include "platform/keychain/keychain_backend.h"

namespace tovani::platform {

// The user's keychain for the whole process: the session's Secret Service.
KeychainBackend& systemKeychain();

} // namespace tovani::platform
