/*
 * Pins down the small value types behind the probe: the text form of each failure, the rule for
 * when a result is decisive, and the bounds of the per-origin answered flags.
 */
#include <gtest/gtest.h>

#include "kit/api/answered_flags.h"
#include "kit/probe/probe_result.h"

using tovani::kit::AnsweredFlags;
using tovani::kit::ProbeFailure;
using tovani::kit::ProbeResult;

TEST(ProbeFailure, RawValuesRoundTrip) {
    const std::vector<std::pair<ProbeFailure, QString>> cases{
        {ProbeFailure::unreachable, "unreachable"},
        {ProbeFailure::engineStopped, "engine_stopped"},
        {ProbeFailure::bodyLength, "body_length"},
        {ProbeFailure::digestMismatch, "digest_mismatch"},
        {ProbeFailure::timeout, "timeout"},
        {ProbeFailure::io, "io"},
        {ProbeFailure::payloadOriginsUnavailable, "payload_origins_unavailable"},
    };
    for (const auto& [failure, raw] : cases) {
        EXPECT_EQ(rawValue(failure), raw);
        EXPECT_EQ(tovani::kit::probeFailureFromRawValue(raw), failure);
    }
    // Parsing is exact: a capital letter, a hyphen for the underscore or an empty text gives no
    // failure value.
    for (const QString other : {"", "Timeout", "body-length", "none"}) {
        EXPECT_FALSE(tovani::kit::probeFailureFromRawValue(other)) << other.toStdString();
    }
}

TEST(ProbeResult, DecisiveTable) {
    struct Case {
        std::optional<ProbeFailure> failure;
        qint64 bytesRead;
        bool decisive;
    };
    // Wrong content is decisive even at 0 bytes. A time-out or io error is decisive only once
    // bytes have arrived, and for io a single byte is enough. The last three failures stay
    // undecided even with 5 bytes read.
    const std::vector<Case> cases{
        {std::nullopt, 98'304, false},
        {ProbeFailure::bodyLength, 0, true},
        {ProbeFailure::digestMismatch, 98'304, true},
        {ProbeFailure::timeout, 0, false},
        {ProbeFailure::timeout, 16'384, true},
        {ProbeFailure::io, 0, false},
        {ProbeFailure::io, 1, true},
        {ProbeFailure::unreachable, 5, false},
        {ProbeFailure::engineStopped, 5, false},
        {ProbeFailure::payloadOriginsUnavailable, 5, false},
    };
    for (const auto& c : cases) {
        // Reachable is false in every row, so the rows differ only in failure and byte count.
        const ProbeResult result{false, "payload", c.failure, c.bytesRead, 0};
        EXPECT_EQ(result.isDecisive(), c.decisive)
            << (c.failure ? rawValue(*c.failure).toStdString() : "none") << " " << c.bytesRead;
    }
}

// Two origins make 0 and 1 the valid indexes; 2 is the first one past the end and must throw.
TEST(AnsweredFlags, MarksOneOriginAndRefusesOthers) {
    AnsweredFlags flags(2);
    flags.mark(1);
    EXPECT_FALSE(flags.isMarked(0));
    EXPECT_TRUE(flags.isMarked(1));
    EXPECT_THROW(flags.mark(2), std::out_of_range);
}
