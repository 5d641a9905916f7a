#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/keychain/keychain_backend.h"

namespace tovani::testing {

// A keychain that holds every call until released, then answers `status`:
// a secret service that hangs for as long as a test wants.
class HeldKeychain final : public platform::KeychainBackend {
public:
    int copyMatching(const platform::KeychainQuery&, platform::KeychainItem*) override {
        return wait();
    }
    int add(const platform::KeychainQuery&, const QByteArray&) override { return wait(); }
    int update(const platform::KeychainQuery&, const QByteArray&) override { return wait(); }
    int remove(const platform::KeychainQuery&) override { return wait(); }
    int accounts(const QString&, const std::optional<QString>&, const QString&,
                 QStringList*) override {
        return wait();
    }

    void release(int status) {
        const std::lock_guard lock(mutex_);
        status_ = status;
        released_.notify_all();
    }

private:
    int wait() {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return status_.has_value(); });
        return *status_;
    }

    std::mutex mutex_;
    std::condition_variable released_;
    std::optional<int> status_;
};

} // namespace tovani::testing
