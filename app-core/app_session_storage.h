#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "kit/api/answers/provisioning_capability.h"
#include "kit/account/session.h"
#include "platform/keychain/keychain_backend.h"

namespace tovani::app_core {

// How the core model keeps the signed-in session and a pending account
// creation. Each closure starts its work at once and finishes it in the task
// it gives, so the caller waits for the store without blocking its thread.
// The application uses live(); tests pass their own closures.
struct AppSessionStorage {
    std::function<QCoro::Task<std::optional<kit::Session>>()> load;
    // True when the session was written and read back equal.
    std::function<QCoro::Task<bool>(const kit::Session&)> save;
    // Deletes the session and any pending capability.
    std::function<QCoro::Task<void>()> clear;
    std::function<QCoro::Task<std::optional<kit::ProvisioningCapability>>()> loadProvisioning;
    // Nothing deletes the stored capability.
    std::function<QCoro::Task<void>(const std::optional<kit::ProvisioningCapability>&)>
        saveProvisioning;

    // Over the keychain session store, whose calls run on the keychain queue
    // in the order they were made.
    static AppSessionStorage live();
    // The same over `keychain`, which must outlive every call.
    static AppSessionStorage over(platform::KeychainBackend& keychain);
};

} // namespace tovani::app_core
