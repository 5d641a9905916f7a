/*
 * Drives the payload probe through its verdicts: success, refused head, wrong length, wrong
 * digest, time-out and transport error. Two groups share the helpers at the top. The first feeds
 * scripted heads and body pieces straight into the probe, with no network, so it can shape each
 * read. The second sends real HTTPS requests to a loopback server and checks what went over the
 * wire. Both measure time on a virtual clock that moves only when a test or a scripted read
 * advances it, so elapsed seconds can be compared exactly.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "dev/probe_routes.h"
#include "kit/tests/probe_test_support.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::dev::Answer;
using tovani::dev::probePayload;
using tovani::kit::HeaderList;
using tovani::kit::Probe;
using tovani::kit::ProbeFailure;
using tovani::kit::ProbeResponse;
using tovani::kit::ProbeResult;
using tovani::kit::ProbeStream;
using tovani::kit::ProbeTransportError;
using tovani::platform::Millis;
using tovani::platform::VirtualClock;
using tovani::testing::runSync;
using tovani::testing::waitUntil;
using namespace tovani::kit::testing;

namespace {

// The development backend serves its own payload on this path, so the scripts, the request
// look-ups and the HTTPS URLs must all use the same one. The scripted transport ignores the URL
// when it picks an answer.
const QString kBulkPath = "/api/probe/bulk/v1";

// Gives 64 lower-case hexadecimal digits. The tables derive their variants from this form: upper
// case, cut to 63 digits, or with the last digit replaced by "g".
QByteArray digestOf(const QByteArray& body) {
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
}

// XOR with 1 changes one bit whatever the byte was, so the length stays 98,304 and only the digest
// can tell this body from the real one. Byte 50,000 lies in the fourth chunk of 16,384.
QByteArray flippedPayload() {
    QByteArray body = probePayload();
    body[50'000] = char(body[50'000] ^ 0x01);
    return body;
}

// The tests compare whole results, elapsed time included. The default of 0 holds only where the
// clock stands still; a case that advances it must pass the seconds, as the slow stream does with
// 3.0.
ProbeResult payloadResult(bool reachable, std::optional<ProbeFailure> failure, qint64 bytes,
                          double elapsed = 0) {
    return ProbeResult{reachable, "payload", failure, bytes, elapsed};
}

// The leading true marks the response as a real HTTP answer; the table of unacceptable heads
// builds the opposite by hand.
ProbeResponse head(int status, HeaderList headers) {
    return ProbeResponse{true, status, std::move(headers)};
}

// Declares 98,304 bytes whatever body the case then streams. The short, empty and oversized bodies
// therefore pass the check of the head and are judged by the bytes that really arrive.
ProbeResponse goodHead(QByteArray digest = digestOf(probePayload())) {
    return head(200, {{"Content-Length", "98304"}, {"X-Tovani-Probe-SHA256", digest}});
}

// The last piece holds the remainder: 98,304 bytes by 1000 give 98 full pieces and one of 304. An
// empty body gives no pieces, which the scripted stream reports as an immediate end. The size must
// be above zero or the loop would not advance.
std::deque<ProbeStream::Chunk> pieces(const QByteArray& body, qsizetype size) {
    std::deque<ProbeStream::Chunk> split;
    for (qsizetype offset = 0; offset < body.size(); offset += size) {
        split.emplace_back(body.mid(offset, size));
    }
    return split;
}

} // namespace

// Bodies and failures that real HTTP cannot deliver, through the stream seam.
TEST(ProbePayloadAttempt, StreamSeamTable) {
    struct Case {
        const char* name;
        ProbeStream::Head head;
        std::deque<ProbeStream::Chunk> pieces;
        ProbeResult expected;
        // Whether the callback for an answer must have run. It is false only in the rows where the
        // head itself is a transport error.
        bool answered = true;
        // Time that passes before each read.
        Millis perRead{0};
    };
    const QByteArray payload = probePayload();
    // Puts the error behind the data, so the probe receives all the bytes first and meets the
    // failure on the next read.
    auto withError = [](std::deque<ProbeStream::Chunk> chunks, ProbeTransportError error) {
        chunks.emplace_back(error);
        return chunks;
    };
    // Bytes are counted in chunks of 16,384, not in the pieces that arrive. After 40,000 bytes two
    // chunks are whole (32,768) and the remaining 7232 are not counted when the stream fails. In
    // the slow row the first read moves the clock to 3 s, past the limit of 2 s, and brings 40,000
    // bytes; the probe counts one chunk, sees the time and stops at 16,384. A body that ends
    // normally is counted to the last byte, as 98,303 shows.
    const std::vector<Case> cases{
        {"uneven pieces with an upper-case digest", goodHead(digestOf(payload).toUpper()),
         pieces(payload, 1000), payloadResult(true, std::nullopt, 98'304)},
        {"a body one byte short", goodHead(), pieces(payload.left(98'303), 7000),
         payloadResult(false, ProbeFailure::bodyLength, 98'303)},
        {"an empty body", goodHead(), {}, payloadResult(false, ProbeFailure::bodyLength, 0)},
        {"an oversized body is cut one byte past the payload", goodHead(),
         pieces(payload + QByteArray(200'000 - 98'304, 'x'), 20'000),
         payloadResult(false, ProbeFailure::bodyLength, 98'305)},
        {"one flipped byte", goodHead(), pieces(flippedPayload(), 16'384),
         payloadResult(false, ProbeFailure::digestMismatch, 98'304)},
        {"an error after 40,000 bytes counts the whole chunks", goodHead(),
         withError({payload.left(40'000)}, ProbeTransportError::other),
         payloadResult(false, ProbeFailure::io, 32'768)},
        {"a transport time-out after 40,000 bytes", goodHead(),
         withError({payload.left(40'000)}, ProbeTransportError::timedOut),
         payloadResult(false, ProbeFailure::timeout, 32'768)},
        {"a time-out before any answer",
         ProbeTransportError::timedOut,
         {},
         payloadResult(false, ProbeFailure::timeout, 0),
         false},
        {"an error before any answer",
         ProbeTransportError::other,
         {},
         payloadResult(false, ProbeFailure::io, 0),
         false},
        {"a slow stream is cut at the first whole chunk past its time", goodHead(),
         pieces(payload, 40'000), payloadResult(false, ProbeFailure::timeout, 16'384, 3.0), true,
         3s},
        {"a signed length and an upper-case identity encoding are accepted",
         head(200, {{"content-length", "+98304"},
                    {"Content-Encoding", "IDENTITY"},
                    {"x-tovani-probe-sha256", digestOf(payload)}}),
         pieces(payload, 50'000), payloadResult(true, std::nullopt, 98'304)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock and transport for each case keep elapsed time and the read counters from
        // carrying over. The clock is declared first because the scripted read holds a reference
        // to it.
        VirtualClock clock;
        auto transport = std::make_shared<ScriptedTransport>();
        transport->answers.push_back({c.head, c.pieces, [&clock, step = c.perRead] {
                                          clock.advance(step);
                                      }});
        const Probe probe(clock, transport, {});
        // Set by the callback given to the attempt, so the test can tell an origin that answered
        // badly from one that never answered.
        bool answered = false;
        const auto result = runSync(probe.payloadAttempt(
            QUrl("https://probe.example" + kBulkPath), [&] { answered = true; }, 2.0));
        // The result is optional, so it must be checked before it is dereferenced below.
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.expected);
        EXPECT_EQ(answered, c.answered);
        // Bounds how far the probe reads on. For the oversized body, five pieces of 20,000 make
        // 100,000 bytes, enough to pass 98,305; the bound leaves room for less than one further
        // piece, while draining all 200,000 would break it.
        EXPECT_LE(transport->handedOut, 98'305 + 20'000);
    }
}

// A head that arrives but does not fit gives unreachable with 0 bytes, not io, and still counts as
// an answer. The scripted body is the correct payload, so only the head can be the reason for the
// failure.
TEST(ProbePayloadAttempt, UnacceptableHeadsFailWithoutReadingTheBody) {
    const QByteArray digest = digestOf(probePayload());
    // After the first row, each row departs from a good head in one point. Two are finer than they
    // look: an empty Content-Encoding is refused although a missing one is accepted, and a length
    // with a leading space is refused although "+98304" passes in the table above.
    const std::vector<std::pair<const char*, ProbeStream::Head>> cases{
        {"not an HTTP answer", ProbeResponse{false, 0, {}}},
        {"status 204", head(204, {{"Content-Length", "98304"}, {"x-tovani-probe-sha256", digest}})},
        {"status 500", head(500, {{"Content-Length", "98304"}, {"x-tovani-probe-sha256", digest}})},
        {"gzip", head(200, {{"Content-Length", "98304"},
                            {"Content-Encoding", "gzip"},
                            {"x-tovani-probe-sha256", digest}})},
        {"an empty encoding", head(200, {{"Content-Length", "98304"},
                                         {"Content-Encoding", ""},
                                         {"x-tovani-probe-sha256", digest}})},
        {"length 98,303",
         head(200, {{"Content-Length", "98303"}, {"x-tovani-probe-sha256", digest}})},
        {"a length with a space",
         head(200, {{"Content-Length", " 98304"}, {"x-tovani-probe-sha256", digest}})},
        {"no length", head(200, {{"x-tovani-probe-sha256", digest}})},
        {"a 63-digit digest",
         head(200, {{"Content-Length", "98304"}, {"x-tovani-probe-sha256", digest.left(63)}})},
        {"a digest that is not hexadecimal",
         head(200,
              {{"Content-Length", "98304"}, {"x-tovani-probe-sha256", digest.left(63) + "g"}})},
        {"no digest", head(200, {{"Content-Length", "98304"}})},
    };
    for (const auto& [name, responseHead] : cases) {
        SCOPED_TRACE(name);
        VirtualClock clock;
        auto transport = std::make_shared<ScriptedTransport>();
        transport->answers.push_back({responseHead, pieces(probePayload(), 16'384), {}});
        const Probe probe(clock, transport, {});
        bool answered = false;
        const auto result = runSync(probe.payloadAttempt(
            QUrl("https://probe.example" + kBulkPath), [&] { answered = true; }, 2.0));
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, payloadResult(false, ProbeFailure::unreachable, 0));
        EXPECT_TRUE(answered);
        // The counter goes up on entry to each read, before any data is handed over, so zero means
        // the body was not even asked for.
        EXPECT_EQ(transport->reads, 0);
    }
}

// Members are built in the order they are declared: the clock before the backend and the probe
// that use it, and the transport before the probe. Reordering them would pass on objects that do
// not exist yet.
class ProbePayloadOverHttps : public ::testing::Test {
protected:
    // The backend is null when it could not listen. A fatal failure here makes the framework skip
    // the test body, so the tests can use the pointer without checking it again.
    void SetUp() override {
        ASSERT_TRUE(backend);
        tovani::dev::addProbeRoutes(*backend);
    }

    // Passes an empty callback, which the probe has to tolerate. The limit is in virtual seconds,
    // so the default of 30 cannot run out in a test that leaves the clock alone.
    std::optional<ProbeResult> attempt(const QUrl& url, double timeout = 30.0) {
        return runSync(probe.payloadAttempt(url, {}, timeout));
    }
    QUrl bulkUrl() const { return urlOn(backend->baseUrl(), kBulkPath); }

    VirtualClock clock;
    std::unique_ptr<tovani::dev::DevBackend> backend = startTlsBackend(clock);
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    Probe probe{clock, transport, {}};
};

// Nothing is scripted, so the answer comes from the route added in SetUp. Asking for the identity
// encoding matters because the length and the digest are those of the uncompressed bytes.
TEST_F(ProbePayloadOverHttps, DevelopmentBackendServesAVerifiablePayload) {
    const auto result = attempt(bulkUrl());
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, payloadResult(true, std::nullopt, 98'304));

    const auto requests = backend->requests(kBulkPath);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(requests[0].header("Connection"), "close");
}

// Repeats the main verdicts with heads that the backend writes itself. The row of 98,303 bytes
// carries the digest of the shortened body, so only the declared length can refuse it. That
// happens at the head, hence unreachable with 0 bytes where the scripted short body gave
// bodyLength.
TEST_F(ProbePayloadOverHttps, AnswerTable) {
    const QByteArray payload = probePayload();
    const QByteArray digest = digestOf(payload);
    struct Case {
        const char* name;
        Answer answer;
        ProbeResult expected;
    };
    const std::vector<Case> cases{
        {"an upper-case digest",
         Answer::text(200, payload, {{"x-tovani-probe-sha256", digest.toUpper()}}),
         payloadResult(true, std::nullopt, 98'304)},
        {"a wrong digest", Answer::text(200, flippedPayload(), {{"x-tovani-probe-sha256", digest}}),
         payloadResult(false, ProbeFailure::digestMismatch, 98'304)},
        {"a gzip encoding",
         Answer::text(200, payload,
                      {{"x-tovani-probe-sha256", digest}, {"Content-Encoding", "gzip"}}),
         payloadResult(false, ProbeFailure::unreachable, 0)},
        {"a length of 98,303",
         Answer::text(200, payload.left(98'303),
                      {{"x-tovani-probe-sha256", digestOf(payload.left(98'303))}}),
         payloadResult(false, ProbeFailure::unreachable, 0)},
        {"no digest", Answer::text(200, payload),
         payloadResult(false, ProbeFailure::unreachable, 0)},
        {"status 404", Answer::text(404, payload, {{"x-tovani-probe-sha256", digest}}),
         payloadResult(false, ProbeFailure::unreachable, 0)},
        {"a connection closed without an answer", Answer::closeConnection(),
         payloadResult(false, ProbeFailure::io, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->script(kBulkPath, c.answer);
        const auto result = attempt(bulkUrl());
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.expected);
    }
}

// With no byte read, an io failure says nothing about the origin; one byte would be enough to make
// it decisive.
TEST_F(ProbePayloadOverHttps, RefusedConnectionIsAnIoFailureThatDecidesNothing) {
    const auto result = attempt(refusedUrl(kBulkPath));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, payloadResult(false, ProbeFailure::io, 0));
    EXPECT_FALSE(result->isDecisive());
}

TEST_F(ProbePayloadOverHttps, CertificatesAreCheckedInFull) {
    // The system's authorities do not know the test authority.
    const Probe untrusting(clock, std::make_shared<tovani::kit::NetworkProbeTransport>(), {});
    // Calls the probe directly because the fixture's helper uses the transport that trusts the
    // test certificate.
    const auto result = runSync(untrusting.payloadAttempt(bulkUrl(), {}, 30.0));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, payloadResult(false, ProbeFailure::io, 0));
    // The handshake fails before any HTTP is sent, so the backend must have recorded no request.
    EXPECT_TRUE(backend->requests(kBulkPath).isEmpty());
}

TEST_F(ProbePayloadOverHttps, SilentOriginTimesOutOnTheClock) {
    backend->script(kBulkPath, Answer::hang());
    auto task = probe.payloadAttempt(bulkUrl(), {}, 4.0);
    // Waits for the request to reach the backend before moving the clock; otherwise the attempt
    // could expire while still connecting and the silent origin would go untested.
    ASSERT_TRUE(waitUntil([&] { return !backend->requests(kBulkPath).isEmpty(); }));
    // Pins the limit to the millisecond: still pending at 3999 ms, finished at 4000 ms.
    clock.advance(3999ms);
    EXPECT_FALSE(task.isReady());
    clock.advance(1ms);
    const auto result = runSync(std::move(task));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, payloadResult(false, ProbeFailure::timeout, 0, 4.0));
}

TEST_F(ProbePayloadOverHttps, StreamStalledAfter40000BytesTimesOutWithTwoChunks) {
    const QByteArray payload = probePayload();
    // The head promises the full 98,304 bytes, so it is accepted and the probe is left waiting for
    // the 58,304 that never come.
    StallingTlsServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 98304\r\n"
                               "x-tovani-probe-sha256: " +
                               digestOf(payload) + "\r\n\r\n" + payload.left(40'000));
    auto task = probe.payloadAttempt(stalling.url(kBulkPath), {}, 5.0);
    // Counts the body bytes the transport has handed to the probe, not those the server wrote.
    // Advancing the clock sooner could leave fewer than two whole chunks and change the expected
    // 32,768.
    ASSERT_TRUE(waitUntil([&] { return *transport->bytesDelivered == 40'000; }));
    clock.advance(5s);
    const auto result = runSync(std::move(task));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, payloadResult(false, ProbeFailure::timeout, 32'768, 5.0));
    EXPECT_TRUE(result->isDecisive());
}
