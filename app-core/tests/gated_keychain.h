#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/keychain/keychain_backend.h"

namespace tovani::app_core::testing {

// A keychain whose calls pass to `inner` while the gate is open and wait for
// it while it is closed: a secret service that answers as late as a test wants.
class GatedKeychain final : public platform::KeychainBackend {
public:
    explicit GatedKeychain(platform::KeychainBackend& inner) : inner_(inner) {}
    ~GatedKeychain() override { open(); }

    void close() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void open() {
        const std::lock_guard lock(mutex_);
        closed_ = false;
        opened_.notify_all();
    }
    // Calls waiting at the closed gate.
    int waiting() const { return waiting_; }

    int copyMatching(const platform::KeychainQuery& query, platform::KeychainItem* item) override {
        pass();
        return inner_.copyMatching(query, item);
    }
    int add(const platform::KeychainQuery& query, const QByteArray& data) override {
        pass();
        return inner_.add(query, data);
    }
    int update(const platform::KeychainQuery& query, const QByteArray& data) override {
        pass();
        return inner_.update(query, data);
    }
    int remove(const platform::KeychainQuery& query) override {
        pass();
        return inner_.remove(query);
    }
    int accounts(const QString& service, const std::optional<QString>& accessGroup,
                 const QString& prefix, QStringList* found) override {
        pass();
        return inner_.accounts(service, accessGroup, prefix, found);
    }

private:
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        opened_.wait(lock, [this] { return !closed_; });
        --waiting_;
    }

    platform::KeychainBackend& inner_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool closed_ = false;
    std::atomic<int> waiting_ = 0;
};

} // namespace tovani::app_core::testing
