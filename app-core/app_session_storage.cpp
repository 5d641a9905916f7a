#include "app-core/app_session_storage.h"

#include "kit/session_store.h"
#include "platform/keychain_queue.h"

namespace tovani::app_core {

AppSessionStorage AppSessionStorage::live() {
    return {
        [] {
            return platform::KeychainQueue::shared().run([] { return kit::SessionStore::load(); });
        },
        [](const kit::Session& session) {
            return platform::KeychainQueue::shared().run(
                [session] { return kit::SessionStore::save(session); });
        },
        [] { return platform::KeychainQueue::shared().run([] { kit::SessionStore::clear(); }); },
        [] {
            return platform::KeychainQueue::shared().run(
                [] { return kit::SessionStore::loadProvisioning(); });
        },
        [](const std::optional<kit::ProvisioningCapability>& capability) {
            return platform::KeychainQueue::shared().run(
                [capability] { kit::SessionStore::saveProvisioning(capability); });
        },
    };
}

} // namespace tovani::app_core
