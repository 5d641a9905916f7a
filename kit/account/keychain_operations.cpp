/*
 * Turns a keychain backend into a record of callable operations that report failures as they pass
 * through. Each operation hands its arguments to the backend and gives the returned status to one
 * shared logging helper, which returns it unchanged, so callers still decide on the raw number.
 * The system record is the same wrapper around the platform's own keychain.
 */
#include "kit/account/keychain_operations.h"

#include "platform/keychain/system_keychain.h"

namespace tovani::kit {

Q_LOGGING_CATEGORY(keychainLog, "keychain")

namespace {

namespace status = platform::keychain_status;

// Logs what the caller cannot tell from an absent result alone: the secret
// store failing. The item's name is logged, never its data.
int logged(const char* operation, const platform::KeychainQuery& query, int result) {
    // These three outcomes are ordinary answers, such as a first read finding nothing, so they
    // stay out of the log.
    if (result != status::success && result != status::itemNotFound &&
        result != status::duplicateItem) {
        qCWarning(keychainLog) << operation << "of" << query.account << "failed with status"
                               << result
                               << (result == status::notAvailable ? "(no secret service)" : "");
    }
    return result;
}

} // namespace

KeychainOperations KeychainOperations::over(platform::KeychainBackend& backend) {
    KeychainOperations operations;
    operations.copyMatching = [&backend](const platform::KeychainQuery& query,
                                         platform::KeychainItem* item) {
        return logged("read", query, backend.copyMatching(query, item));
    };
    operations.update = [&backend](const platform::KeychainQuery& query, const QByteArray& data) {
        return logged("update", query, backend.update(query, data));
    };
    operations.add = [&backend](const platform::KeychainQuery& query, const QByteArray& data) {
        return logged("add", query, backend.add(query, data));
    };
    operations.remove = [&backend](const platform::KeychainQuery& query) {
        return logged("delete", query, backend.remove(query));
    };
    return operations;
}

KeychainOperations KeychainOperations::system() {
    return over(platform::systemKeychain());
}

} // namespace tovani::kit
