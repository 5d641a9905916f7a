/*
 * Builds the closures that load, save and clear the stored session and the provisioning
 * capability. Each one captures the keychain operations, and the access group where its store call
 * takes one, then hands that call to the shared keychain queue and returns the queue's task to the
 * caller.
 */
#include "app-core/app_session_storage.h"

#include "kit/account/session_store.h"
#include "platform/keychain/system_keychain.h"
#include "platform/runtime/worker_queue.h"

namespace tovani::app_core {

AppSessionStorage AppSessionStorage::live() {
    return over(platform::systemKeychain());
}

AppSessionStorage AppSessionStorage::over(platform::KeychainBackend& keychain) {
    const auto operations = kit::KeychainOperations::over(keychain);
    // Read once per over() call, so the closures of one storage agree on the group for as long as
    // they live.
    const auto group = kit::Keychain::accessGroup();
    return {
        [operations, group] {
            return platform::WorkerQueue::keychain().run(
                [operations, group] { return kit::SessionStore::load(group, operations); });
        },
        [operations, group](const kit::Session& session) {
            // The session is captured by value because the queued call can run after the caller's
            // reference has ended.
            return platform::WorkerQueue::keychain().run([operations, group, session] {
                return kit::SessionStore::save(session, group, operations);
            });
        },
        [operations] {
            return platform::WorkerQueue::keychain().run(
                [operations] { kit::SessionStore::clear(operations); });
        },
        [operations, group] {
            return platform::WorkerQueue::keychain().run([operations, group] {
                return kit::SessionStore::loadProvisioning(group, operations);
            });
        },
        [operations, group](const std::optional<kit::ProvisioningCapability>& capability) {
            return platform::WorkerQueue::keychain().run([operations, group, capability] {
                kit::SessionStore::saveProvisioning(capability, group, operations);
            });
        },
    };
}

} // namespace tovani::app_core
