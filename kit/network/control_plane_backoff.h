#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <optional>

namespace tovani::kit {

// How the backend has been answering route requests: consecutive retryable
// failures, the time before which no unforced request goes out, and the time
// of the last proper answer. A plain value confined to the core model.
struct ControlPlaneBackoff {
    // A random number, used clamped to [0, 1].
    using Random = std::function<double()>;

    // The delay rule counts seconds as numbers; `count()` gives them.
    using Seconds = std::chrono::duration<double>;

    static constexpr Seconds baseDelay = std::chrono::seconds(5);
    static constexpr Seconds maxDelay = std::chrono::seconds(300);
    static constexpr Seconds maxRetryAfter = std::chrono::seconds(600);

    int failures = 0;
    std::optional<QDateTime> until;
    std::optional<QDateTime> lastAnswerAt;

    // Records an answer's HTTP status (-1 without an answer) and Retry-After
    // hint in seconds, seen at `now`.
    void record(int status, std::optional<double> retryAfter, const QDateTime& now);
    void record(int status, std::optional<double> retryAfter, const QDateTime& now,
                const Random& random);

    // Seconds to wait before poll `attempt` of a pending account creation.
    static double reconnectDelay(int attempt, const Random& random);

    static bool isRetryable(int status);

    // Whether `until` lies after `now`.
    bool isBackingOff(const QDateTime& now) const;

    // Whether the last proper answer came less than `within` seconds before
    // `now` (never when the clock went back past it).
    bool answeredRecently(const QDateTime& now, double within) const;

    // The delay rule of `record` with its constants as parameters, in seconds.
    static double delay(int failures, std::optional<double> retryAfter, const Random& random,
                        double base, double cap, double floor);

    // Uniform in [0, 1] from the system's secure generator.
    static double systemRandom();
};

} // namespace tovani::kit
