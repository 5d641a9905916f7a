#pragma once

#include <chrono>
#include <memory>

#include "platform/keychain/keychain_backend.h"

namespace tovani::platform {

class SecretServiceBreaker;

// The keychain over the session's Secret Service (libsecret). Items carry the
// attributes service, account and access group; an item without a group
// stores the empty text as its group. Every call waits at most `timeout`
// (prompts included); a service that does not answer in time, cannot be
// reached or stays locked gives notAvailable, other failures ioError. Once a
// call ran out of time on a silent service (this deadline, or the D-Bus
// time-out of a libsecret call, which may come first), later calls give
// notAvailable at once until the service answers again (SecretServiceBreaker).
class SecretServiceKeychain final : public KeychainBackend {
public:
    // Long enough for the user to answer an unlock prompt.
    static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(60);

    explicit SecretServiceKeychain(std::chrono::milliseconds timeout = kDefaultTimeout);
    ~SecretServiceKeychain() override;

    int copyMatching(const KeychainQuery& query, KeychainItem* item) override;
    int add(const KeychainQuery& query, const QByteArray& data) override;
    int update(const KeychainQuery& query, const QByteArray& data) override;
    int remove(const KeychainQuery& query) override;
    int accounts(const QString& service, const std::optional<QString>& accessGroup,
                 const QString& prefix, QStringList* found) override;

private:
    template <typename Operation> int guarded(const char* name, Operation operation);

    std::chrono::milliseconds timeout_;
    std::unique_ptr<SecretServiceBreaker> breaker_;
};

} // namespace tovani::platform
