#pragma once

#include <functional>
#include <optional>

#include "kit/provisioning_capability.h"
#include "kit/session.h"

namespace tovani::app_core {

// How the core model keeps the signed-in session and a pending account
// creation. The application uses live(); tests pass their own closures.
struct AppSessionStorage {
    std::function<std::optional<kit::Session>()> load;
    // True when the session was written and read back equal.
    std::function<bool(const kit::Session&)> save;
    // Deletes the session and any pending capability.
    std::function<void()> clear;
    std::function<std::optional<kit::ProvisioningCapability>()> loadProvisioning;
    // Nothing deletes the stored capability.
    std::function<void(const std::optional<kit::ProvisioningCapability>&)> saveProvisioning;

    // Over the keychain session store.
    static AppSessionStorage live();
};

} // namespace tovani::app_core
