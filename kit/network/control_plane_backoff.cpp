/*
 * Works out how long to hold off after failed backend requests, spreading the waits at random so
 * that clients do not return in step. `record` takes each answer: a retryable one lengthens the
 * failure run and moves `until`, and any other clears both and notes the time. The two query
 * methods then compare that state with a time the caller supplies. Random numbers are passed in
 * and clamped by `unit`, so the delay rules can be run with fixed values.
 */
#include "kit/network/control_plane_backoff.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovani::kit {

using namespace std::chrono_literals;
using Seconds = ControlPlaneBackoff::Seconds;

namespace {

constexpr Seconds kRetryAfterSpreadAboveCap = 150s;
constexpr Seconds kMinRetryAfterSpread = 1s;
constexpr int kMaxExponent = 31;
constexpr Seconds kReconnectFloor = 2s;
constexpr Seconds kReconnectSpreadCap = 28s;

double unit(const ControlPlaneBackoff::Random& random) {
    const double r = random();
    // NaN is not above 0, so it counts as 0 too.
    if (!(r > 0)) {
        return 0;
    }
    return std::min(r, 1.0);
}

} // namespace

void ControlPlaneBackoff::record(int status, std::optional<double> retryAfter,
                                 const QDateTime& now) {
    record(status, retryAfter, now, systemRandom);
}

void ControlPlaneBackoff::record(int status, std::optional<double> retryAfter, const QDateTime& now,
                                 const Random& random) {
    if (!isRetryable(status)) {
        failures = 0;
        until.reset();
        lastAnswerAt = now;
        return;
    }
    // Stops at the largest int, since one more increment would overflow.
    if (failures < std::numeric_limits<int>::max()) {
        ++failures;
    }
    const double seconds =
        delay(failures, retryAfter, random, baseDelay.count(), maxDelay.count(), 1);
    until = now.addMSecs(qint64(std::llround(seconds * 1000)));
}

// The range doubles with each attempt: the first waits exactly 2 seconds (2 - 2 = 0 spread), the
// third 2 to 8, and from the fifth on (32 is not below 30) 2 to 30.
double ControlPlaneBackoff::reconnectDelay(int attempt, const Random& random) {
    if (attempt <= 0) {
        return kReconnectFloor.count();
    }
    const double b = std::ldexp(1.0, std::min(attempt, kMaxExponent));
    const double spread = b < 30 ? b - 2 : kReconnectSpreadCap.count();
    return kReconnectFloor.count() + spread * unit(random);
}

bool ControlPlaneBackoff::isRetryable(int status) {
    return status < 0 || status == 408 || status == 425 || status == 429 || status >= 500;
}

bool ControlPlaneBackoff::isBackingOff(const QDateTime& now) const {
    return until && *until > now;
}

bool ControlPlaneBackoff::answeredRecently(const QDateTime& now, double within) const {
    if (!lastAnswerAt) {
        return false;
    }
    // The age is negative when the clock was set back past the answer; such an answer does not
    // count as recent.
    const double age = lastAnswerAt->msecsTo(now) / 1000.0;
    return age >= 0 && within > age;
}

// Draws between `floor` and a limit that doubles per failure. With base 5, cap 300 and floor 1,
// the third failure gives 1 to 20 seconds, and the seventh would reach 320 but stops at 300. Zero
// failures count as one.
double ControlPlaneBackoff::delay(int failures, std::optional<double> retryAfter,
                                  const Random& random, double base, double cap, double floor) {
    const int n = std::max(failures, 1);
    double upper = std::min(base * std::ldexp(1.0, std::min(n, kMaxExponent) - 1), cap);
    upper = std::max(upper, floor);
    double result = floor + (upper - floor) * unit(random);
    if (retryAfter && *retryAfter > 0) {
        const double hint = *retryAfter;
        const double hintBase = std::min(hint, maxRetryAfter.count());
        const double spread = hint > maxRetryAfter.count()
                                  ? kRetryAfterSpreadAboveCap.count()
                                  : std::max(hint / 4, kMinRetryAfterSpread.count());
        // The larger value wins, so a hint can lengthen the wait but not shorten it. A hint of 120
        // gives at least 120 to 150 seconds; one of 900 is cut to 600 and spread by 150, giving at
        // least 600 to 750.
        result = std::max(result, hintBase + spread * unit(random));
    }
    return result;
}

double ControlPlaneBackoff::systemRandom() {
    return double(QRandomGenerator::system()->generate64()) /
           double(std::numeric_limits<quint64>::max());
}

} // namespace tovani::kit
