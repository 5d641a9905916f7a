/*
 * Checks how the payload probe spreads its budget over several origins: when the next one starts,
 * how much time it gets and whose result counts. The table test replaces the download with
 * scriptedAttempt, which only sleeps on a virtual clock, and records each launch, so a case of
 * several seconds runs without waiting. The fixture's tests then use the probe's own
 * payloadAttempt over HTTPS against local backends, to show that the same timing holds for real
 * requests.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dev/probe_routes.h"
#include "kit/tests/probe_test_support.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::dev::Answer;
using tovani::kit::Probe;
using tovani::kit::ProbeFailure;
using tovani::kit::ProbeResult;
using tovani::platform::CancellationToken;
using tovani::platform::Millis;
using tovani::platform::VirtualClock;
using tovani::testing::runSync;
using tovani::testing::waitUntil;
using namespace tovani::kit::testing;

namespace {

const QString kBulkPath = "/api/probe/bulk/v1";

// Elapsed stays 0 here; the table sets the expected time with `picked`.
ProbeResult failure(ProbeFailure why, qint64 bytes = 0) {
    return ProbeResult{false, "payload", why, bytes, 0};
}
const ProbeResult kSuccess{true, "payload", std::nullopt, 98'304, 0};

// How one origin behaves: when it sends its response head (never when
// absent), and when and how its attempt ends (at its time-out when absent).
struct Origin {
    std::optional<Millis> answersAfter;
    std::optional<Millis> endsAfter;
    ProbeResult result;
};

struct Launch {
    int origin;
    Millis at;
    double timeout;
    friend bool operator==(const Launch& a, const Launch& b) {
        // Time-outs come from subtracting elapsed time from the budget, and 6.0 - 0.1 need not
        // equal 5.9 exactly in floating point, hence the tolerance.
        return a.origin == b.origin && a.at == b.at && std::abs(a.timeout - b.timeout) < 1e-9;
    }
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Launch.
// Without it a mismatch would be printed as raw bytes.
void PrintTo(const Launch& launch, std::ostream* out) {
    *out << "{origin " << launch.origin << " at " << launch.at.count() << " ms, timeout "
         << launch.timeout << "}";
}

// The origin is taken by value because the coroutine outlives the call that starts it. The clock
// is held by reference and must outlive the task.
QCoro::Task<ProbeResult> scriptedAttempt(VirtualClock& clock, Origin origin, double timeout,
                                         std::function<void()> answered, CancellationToken token) {
    // Rounds instead of truncating, so a time-out that comes out as 5.8999999 s still means 5900
    // ms.
    const Millis limit = std::chrono::round<Millis>(std::chrono::duration<double>(timeout));
    const Millis ends = std::min(origin.endsAfter.value_or(limit), limit);
    Millis waited{0};
    // With an answer at 1 s and an end at 3 s this sleeps 1 s, calls `answered`, then sleeps the
    // other 2 s. An answer due at or after the end is not reported.
    if (origin.answersAfter && *origin.answersAfter < ends) {
        // The sleep gives false when the token is cancelled, which happens to an attempt that is
        // no longer needed.
        if (!co_await clock.sleep(*origin.answersAfter, token)) {
            co_return failure(ProbeFailure::io);
        }
        answered();
        waited = *origin.answersAfter;
    }
    if (!co_await clock.sleep(ends - waited, token)) {
        co_return failure(ProbeFailure::io);
    }
    // The scripted result counts only if it comes strictly before the time-out. An origin without
    // an end, or one ending exactly at the limit, gives a time-out.
    co_return origin.endsAfter&&* origin.endsAfter < limit ? origin.result
                                                           : failure(ProbeFailure::timeout);
}

Probe::PayloadAttempt attemptsOf(const Probe& probe) {
    // Holds the probe by reference, so the probe must outlive the returned function.
    return [&probe](QUrl url, std::function<void()> answered, double timeout,
                    CancellationToken token) {
        return probe.payloadAttempt(std::move(url), std::move(answered), timeout, std::move(token));
    };
}

} // namespace

TEST(ProbeHedge, ScriptedOriginsTable) {
    struct Case {
        const char* name;
        std::vector<Origin> origins;
        double budget;
        std::vector<Launch> launches;
        ProbeResult expected;
    };
    const auto picked = [](ProbeResult result, double elapsed) {
        result.elapsed = elapsed;
        return result;
    };
    // In "only the latest origin is hedged", origin 0 fails at 500 ms and origin 1 starts with 5.5
    // s. It stays silent, so origin 2 starts 2 s later, at 2500 ms, with 3.5 s, and succeeds at
    // 3.0 s. No origin starts with less than 0.5 s left: a failure at 600 ms leaves 0.4 s of a 1 s
    // budget. A decisive failure, such as a wrong digest or a time-out after some bytes, does not
    // stop the next origin from being tried, but it beats that origin's indecisive failure.
    const std::vector<Case> cases{
        {"a failed first origin starts the second at once",
         {{{}, 0ms, failure(ProbeFailure::io)}, {500ms, 1s, kSuccess}},
         6.0,
         {{0, 0ms, 6.0}, {1, 0ms, 6.0}},
         picked(kSuccess, 1.0)},
        {"a silent first origin is hedged at 2 s with what is left of the budget",
         {{{}, {}, {}}, {100ms, 1s, kSuccess}},
         6.0,
         {{0, 0ms, 6.0}, {1, 2000ms, 4.0}},
         picked(kSuccess, 3.0)},
        {"an origin that has answered is not hedged",
         {{1s, 3s, kSuccess}, {{}, 0ms, kSuccess}},
         6.0,
         {{0, 0ms, 6.0}},
         picked(kSuccess, 3.0)},
        {"only the latest origin is hedged",
         {{{}, 500ms, failure(ProbeFailure::io)}, {{}, {}, {}}, {{}, 500ms, kSuccess}},
         6.0,
         {{0, 0ms, 6.0}, {1, 500ms, 5.5}, {2, 2500ms, 3.5}},
         picked(kSuccess, 3.0)},
        {"a decisive failure beats a later indecisive one",
         {{1s, 4s, failure(ProbeFailure::timeout, 32'768)}, {{}, {}, {}}},
         6.0,
         {{0, 0ms, 6.0}, {1, 4000ms, 2.0}},
         picked(failure(ProbeFailure::timeout, 32'768), 6.0)},
        {"a digest mismatch beats a later refusal",
         {{100ms, 100ms, failure(ProbeFailure::digestMismatch, 98'304)},
          {{}, 100ms, failure(ProbeFailure::io)}},
         6.0,
         {{0, 0ms, 6.0}, {1, 100ms, 5.9}},
         picked(failure(ProbeFailure::digestMismatch, 98'304), 0.2)},
        {"without a decisive failure the last result counts",
         {{{}, 100ms, failure(ProbeFailure::io)},
          {50ms, 100ms, failure(ProbeFailure::unreachable)}},
         6.0,
         {{0, 0ms, 6.0}, {1, 100ms, 5.9}},
         picked(failure(ProbeFailure::unreachable), 0.2)},
        {"no further origin with less than half a second left",
         {{{}, 600ms, failure(ProbeFailure::io)}, {{}, 0ms, kSuccess}},
         1.0,
         {{0, 0ms, 1.0}},
         picked(failure(ProbeFailure::io), 0.6)},
        {"no hedge with less than half a second left",
         {{{}, {}, {}}, {{}, 0ms, kSuccess}},
         2.3,
         {{0, 0ms, 2.3}},
         picked(failure(ProbeFailure::timeout), 2.3)},
        {"no origins", {}, 6.0, {}, failure(ProbeFailure::unreachable)},
        {"no budget", {{{}, 0ms, kSuccess}}, 0.0, {}, failure(ProbeFailure::unreachable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        // The transport is needed only to build the probe; the scripted attempts send nothing.
        const Probe probe(clock, std::make_shared<ScriptedTransport>(), {});
        QList<QUrl> urls;
        for (size_t i = 0; i < c.origins.size(); ++i) {
            // The number makes each URL unique, which lets the attempt below find its origin again
            // by URL.
            urls.append(QUrl(QStringLiteral("https://origin%1.example/").arg(i)));
        }
        std::vector<Launch> launches;
        const auto attempt = [&](QUrl url, std::function<void()> answered, double timeout,
                                 CancellationToken token) {
            const int index = int(urls.indexOf(url));
            // Recorded before the coroutine is made, so the time is that of the launch itself.
            launches.push_back({index, clock.now(), timeout});
            return scriptedAttempt(clock, c.origins[size_t(index)], timeout, std::move(answered),
                                   std::move(token));
        };
        auto task = probe.payload(urls, c.budget, 2.0, attempt);
        // Jumps from timer to timer until the probe is done. Stopping when no timer is left keeps
        // a probe that waits for nothing from looping here for ever.
        while (!task.isReady() && clock.advanceToNextTimer()) {
        }
        const auto result = runSync(std::move(task));
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.expected);
        EXPECT_EQ(launches, c.launches);
        // The hedge timer and the losing attempts must be cancelled on return. In the second case
        // the winner is done at 3 s, while origin 0 would have slept until 6 s.
        EXPECT_EQ(clock.pendingTimers(), 0);
    }
}

class ProbeHedgeOverHttps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(first && second);
        tovani::dev::addProbeRoutes(*first);
        tovani::dev::addProbeRoutes(*second);
    }

    VirtualClock clock;
    std::unique_ptr<tovani::dev::DevBackend> first = startTlsBackend(clock);
    std::unique_ptr<tovani::dev::DevBackend> second = startTlsBackend(clock);
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    // Declared after the clock and the transport because it is built from them.
    Probe probe{clock, transport, {}};
};

TEST_F(ProbeHedgeOverHttps, SilentFirstOriginIsHedgedAtTwoSeconds) {
    first->script(kBulkPath, Answer::hang());
    const QList<QUrl> origins{urlOn(first->baseUrl(), kBulkPath),
                              urlOn(second->baseUrl(), kBulkPath)};
    auto task = probe.payload(origins, 6.0, 2.0, attemptsOf(probe));
    // The first request must have arrived before the clock moves, so that the 2 s are counted with
    // it under way.
    ASSERT_TRUE(waitUntil([&] { return !first->requests(kBulkPath).isEmpty(); }));

    // One millisecond short of the hedge only the first origin has been asked; the next
    // millisecond brings the second.
    clock.advance(1999ms);
    EXPECT_EQ(transport->requested, QList<QUrl>{origins[0]});
    clock.advance(1ms);
    EXPECT_EQ(transport->requested, origins);

    // The winner ends the silent request: the probe returns without any more time passing.
    const auto result = runSync(std::move(task));
    ASSERT_TRUE(result);
    // Elapsed is the 2 s before the hedge and nothing more, since the second origin answers
    // without the virtual clock moving.
    EXPECT_EQ(*result, (ProbeResult{true, "payload", std::nullopt, 98'304, 2.0}));
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(ProbeHedgeOverHttps, RefusedFirstOriginStartsTheSecondAtOnce) {
    const QList<QUrl> origins{refusedUrl(kBulkPath), urlOn(second->baseUrl(), kBulkPath)};
    const auto result = runSync(probe.payload(origins, 6.0, 2.0, attemptsOf(probe)));
    ASSERT_TRUE(result);
    // The refused URL is recorded as well, which shows that the origins were tried in order.
    EXPECT_EQ(transport->requested, origins);
    // Elapsed 0.0 shows that a refusal starts the next origin without waiting for the 2 s hedge;
    // the clock is never advanced here.
    EXPECT_EQ(*result, (ProbeResult{true, "payload", std::nullopt, 98'304, 0.0}));
}
