#include "app-core/app_session_storage.h"

#include "kit/session_store.h"

namespace tovani::app_core {

AppSessionStorage AppSessionStorage::live() {
    return {
        [] { return kit::SessionStore::load(); },
        [](const kit::Session& session) { return kit::SessionStore::save(session); },
        [] { kit::SessionStore::clear(); },
        [] { return kit::SessionStore::loadProvisioning(); },
        [](const std::optional<kit::ProvisioningCapability>& capability) {
            kit::SessionStore::saveProvisioning(capability);
        },
    };
}

} // namespace tovani::app_core
