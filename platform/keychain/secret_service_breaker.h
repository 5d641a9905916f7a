#pragma once

#include <chrono>
#include <mutex>
#include <thread>

struct _GError;

namespace tovani::platform {

// Whether a D-Bus call's error says the service gave no answer in time: gio's
// own time-out ("Timeout was reached", which libsecret meets before any
// deadline of ours), or the bus giving up waiting for the reply.
bool meansNoAnswer(const _GError* error);

// Keeps a secret service that stopped answering from costing every keychain
// call a full time-out. When a call runs out of time and a short check finds
// the service silent too, the breaker opens: calls fail at once. A watcher then
// asks the service once more and closes the breaker on its first answer, or
// when the service leaves the bus. Safe to use from several threads.
class SecretServiceBreaker {
public:
    // `checkTimeout` bounds the check that follows a time-out.
    explicit SecretServiceBreaker(std::chrono::milliseconds checkTimeout);
    // Stops the watcher.
    ~SecretServiceBreaker();

    SecretServiceBreaker(const SecretServiceBreaker&) = delete;
    SecretServiceBreaker& operator=(const SecretServiceBreaker&) = delete;

    // Whether calls should fail at once.
    bool isOpen() const;
    // Told after a call ran out of time; checks the service and opens when it
    // is silent. Whether the breaker is open afterwards.
    bool afterTimeout();

private:
    void watch(std::stop_token stop);

    const std::chrono::milliseconds checkTimeout_;
    mutable std::mutex mutex_;
    bool open_ = false;
    // Declared last: it goes first, while what it uses is still there.
    std::jthread watcher_;
};

} // namespace tovani::platform
