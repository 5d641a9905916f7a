#pragma once

#include <QLoggingCategory>

#include <functional>

#include "platform/keychain/keychain_backend.h"

namespace tovani::kit {

Q_DECLARE_LOGGING_CATEGORY(keychainLog)

// The keychain calls that reading, moving and writing account items go
// through, as a record so that tests can run them on an in-memory keychain.
// Each gives the keychain status (0 is success).
struct KeychainOperations {
    std::function<int(const platform::KeychainQuery& query, platform::KeychainItem* item)>
        copyMatching;
    std::function<int(const platform::KeychainQuery& query, const QByteArray& data)> update;
    std::function<int(const platform::KeychainQuery& query, const QByteArray& data)> add;
    std::function<int(const platform::KeychainQuery& query)> remove;

    // The system keychain (the Secret Service).
    static KeychainOperations system();
    // The operations of `backend`, which must outlive the record. Failures
    // other than "not found" and "duplicate" are logged with their status.
    static KeychainOperations over(platform::KeychainBackend& backend);
};

} // namespace tovani::kit
