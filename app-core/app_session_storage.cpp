#include "app-core/app_session_storage.h"

#include "kit/account/session_store.h"
#include "platform/runtime/worker_queue.h"

namespace tovani::app_core {

AppSessionStorage AppSessionStorage::live() {
    return {
        [] {
            return platform::WorkerQueue::keychain().run([] { return kit::SessionStore::load(); });
        },
        [](const kit::Session& session) {
            return platform::WorkerQueue::keychain().run(
                [session] { return kit::SessionStore::save(session); });
        },
        [] { return platform::WorkerQueue::keychain().run([] { kit::SessionStore::clear(); }); },
        [] {
            return platform::WorkerQueue::keychain().run(
                [] { return kit::SessionStore::loadProvisioning(); });
        },
        [](const std::optional<kit::ProvisioningCapability>& capability) {
            return platform::WorkerQueue::keychain().run(
                [capability] { kit::SessionStore::saveProvisioning(capability); });
        },
    };
}

} // namespace tovani::app_core
