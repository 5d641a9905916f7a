/*
 * Checks the route probe's whole decision: a cheap connectivity check first, then a payload
 * download beside a second connectivity check, joined into one ProbeResult. Two TLS backends
 * answer the connectivity URLs and a third serves the payload, while a recording transport keeps
 * the URLs that were asked for. Time is virtual, so tests that depend on a time-out first wait for
 * the requests to arrive and then advance the clock. The last two tests cover the deadline chosen
 * for a link and the URL lists the probe works from.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "dev/probe_routes.h"
#include "kit/api/app_constants.h"
#include "kit/api/probe_urls.h"
#include "kit/tests/probe_test_support.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using tovani::dev::Answer;
using tovani::dev::DevBackend;
using tovani::kit::Probe;
using tovani::kit::ProbeFailure;
using tovani::kit::ProbeResult;
namespace ProbeURLs = tovani::kit::ProbeURLs;
using tovani::platform::VirtualClock;
using tovani::testing::runSync;
using tovani::testing::waitUntil;
using namespace tovani::kit::testing;

namespace {

const QString kBulkPath = "/api/probe/bulk/v1";
const QString kConnectivityPath = "/generate_204";

class ProbeCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops here if a backend did not start, before the loop below dereferences the pointers.
        ASSERT_TRUE(checkA && checkB && payload);
        for (auto* backend : {checkA.get(), checkB.get(), payload.get()}) {
            tovani::dev::addProbeRoutes(*backend);
        }
    }

    Probe probeWith(QList<QUrl> connectivity) const {
        return Probe(clock, transport, connectivity);
    }
    QList<QUrl> connectivity() const {
        return {urlOn(checkA->baseUrl(), kConnectivityPath),
                urlOn(checkB->baseUrl(), kConnectivityPath)};
    }
    QList<QUrl> origins() const { return {urlOn(payload->baseUrl(), kBulkPath)}; }
    // Reads the transport's record of what the probe asked for, so the answer does not depend on
    // which backend was addressed.
    bool requestedBulk() const {
        for (const auto& url : transport->requested) {
            if (url.path() == kBulkPath) {
                return true;
            }
        }
        return false;
    }

    // Mutable because probeWith() is const and still hands the clock to Probe. Declared first
    // because the backends below are built with it.
    mutable VirtualClock clock;
    std::unique_ptr<DevBackend> checkA = startTlsBackend(clock);
    std::unique_ptr<DevBackend> checkB = startTlsBackend(clock);
    std::unique_ptr<DevBackend> payload = startTlsBackend(clock);
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
};

} // namespace

TEST_F(ProbeCheckTest, CheapProbeAnswerTable) {
    struct Case {
        const char* name;
        std::optional<Answer> first;
        std::optional<Answer> second;
        bool refuseSecond;
        bool expected;
    };
    // One good answer is enough, and both 200 and 204 are good. An empty `first` or `second`
    // leaves the backend's normal route in place, which answers 204.
    const std::vector<Case> cases{
        {"both answer 204", {}, {}, false, true},
        {"one 200 and one refused", Answer::empty(200), {}, true, true},
        {"both fail with 500", Answer::empty(500), Answer::empty(500), false, false},
        {"a redirect is not a connectivity answer", Answer::empty(302, {{"Location", "/"}}),
         Answer::empty(302, {{"Location", "/"}}), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The backends outlive the loop's cases, so an answer scripted for one case would
        // otherwise carry over into the next.
        checkA->clearScripts();
        checkB->clearScripts();
        if (c.first) {
            checkA->script(kConnectivityPath, *c.first);
        }
        if (c.second) {
            checkB->script(kConnectivityPath, *c.second);
        }
        auto urls = connectivity();
        if (c.refuseSecond) {
            urls[1] = refusedUrl(kConnectivityPath);
        }
        const Probe probe = probeWith(urls);
        EXPECT_EQ(runSync(probe.cheap(5.0)), c.expected);
    }
    const auto sent = checkA->requests(kConnectivityPath);
    ASSERT_FALSE(sent.isEmpty());
    // Asking for the connection to be closed keeps a later check from reusing it, so each check
    // has to prove that a new connection can be made.
    EXPECT_EQ(sent.last().header("Connection"), "close");
}

TEST_F(ProbeCheckTest, CheapProbeGivesUpWhenItsTimerExpiresAfterOneFailure) {
    // The second check would answer, but only after the probe's time-out.
    checkB->script(kConnectivityPath, Answer::empty(204).after(4s));
    const Probe probe =
        probeWith({refusedUrl(kConnectivityPath), urlOn(checkB->baseUrl(), kConnectivityPath)});
    auto task = probe.cheap(3.0);
    // The clock may move only once the request has reached the backend; the 4 s delay and the 3 s
    // time-out are then both measured from the same instant.
    ASSERT_TRUE(waitUntil([&] { return !checkB->requests(kConnectivityPath).isEmpty(); }));
    clock.advance(3s);
    // At 3 s the first check has failed and the second is still 1 s from answering, so the result
    // is false and not an endless wait.
    EXPECT_EQ(runSync(std::move(task)), false);
}

TEST_F(ProbeCheckTest, GoodRouteGivesThePayloadResult) {
    const Probe probe = probeWith({urlOn(checkA->baseUrl(), kConnectivityPath)});
    const auto result = runSync(probe.check(origins(), 2.0, 10.0));
    ASSERT_TRUE(result);
    // The whole payload is 98,304 bytes, or 96 KiB. Elapsed is 0 because the virtual clock never
    // moved.
    EXPECT_EQ(*result, (ProbeResult{true, "payload", std::nullopt, 98'304, 0}));
    // A first connectivity check, then a second one beside the payload.
    EXPECT_EQ(checkA->requests(kConnectivityPath).size(), 2);
}

TEST_F(ProbeCheckTest, FailedConnectivityCheckEndsTheCheckBeforeAnyPayload) {
    const Probe probe = probeWith({refusedUrl(kConnectivityPath), refusedUrl(kConnectivityPath)});
    const auto result = runSync(probe.check(origins(), 2.0, 10.0));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (ProbeResult{false, "cheap", ProbeFailure::unreachable, 0, 0}));
    // With no connectivity the download would be wasted, so its URL must not even be requested.
    EXPECT_FALSE(requestedBulk());
}

TEST_F(ProbeCheckTest, OutcomeTable) {
    const QByteArray body = tovani::dev::probePayload();
    QByteArray flipped = body;
    // Changes one bit and keeps the length, so the byte count is still 98,304 and only the digest
    // can tell the difference.
    flipped[10] = char(flipped[10] ^ 0x20);
    // Taken from the unaltered body and sent as the header beside the altered one.
    const QByteArray digest = QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    struct Case {
        const char* name;
        std::optional<Answer> bulk;
        bool withOrigins;
        bool secondCheapFails;
        ProbeResult expected;
    };
    // A wrong digest proves that the route damages data, so it stands even though the second check
    // would pass. A 404 speaks about the origin and not the route, so the second check decides. If
    // that passes, the result is a success that still carries the reason why no payload was
    // measured.
    const std::vector<Case> cases{
        {"no payload origin, the route answers",
         {},
         false,
         false,
         ProbeResult{true, "cheap", ProbeFailure::payloadOriginsUnavailable, 0, 0}},
        {"a decisive payload failure is returned as it is",
         Answer::text(200, flipped, {{"x-tovani-probe-sha256", digest}}), true, false,
         ProbeResult{false, "payload", ProbeFailure::digestMismatch, 98'304, 0}},
        {"an indecisive payload failure falls back to the second check", Answer::empty(404), true,
         false, ProbeResult{true, "cheap", ProbeFailure::payloadOriginsUnavailable, 0, 0}},
        {"and when that fails too the route is unreachable", Answer::empty(404), true, true,
         ProbeResult{false, "cheap", ProbeFailure::unreachable, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto* backend : {checkA.get(), checkB.get(), payload.get()}) {
            backend->clearScripts();
        }
        if (c.bulk) {
            payload->script(kBulkPath, *c.bulk);
        }
        if (c.secondCheapFails) {
            // The queued 204 is used up by the first check; the scripted 503 then answers the
            // second one. Without the queued answer the check would end before reaching the
            // payload.
            checkA->enqueue(kConnectivityPath, Answer::empty(204));
            checkA->script(kConnectivityPath, Answer::empty(503));
        }
        // One connectivity check, so the first probe takes exactly one answer.
        const Probe probe = probeWith({urlOn(checkA->baseUrl(), kConnectivityPath)});
        const auto result =
            runSync(probe.check(c.withOrigins ? origins() : QList<QUrl>{}, 2.0, 10.0));
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.expected);
    }
}

TEST_F(ProbeCheckTest, ZeroDeadlineLeavesHalfASecondForThePayloadAndTheSecondCheck) {
    // The first connectivity check passes; everything after it stays silent.
    checkA->enqueue(kConnectivityPath, Answer::empty(204));
    checkA->script(kConnectivityPath, Answer::hang());
    payload->script(kBulkPath, Answer::hang());
    const Probe probe = probeWith({urlOn(checkA->baseUrl(), kConnectivityPath)});
    auto task = probe.check(origins(), 2.0, 0.0);
    // Both requests must be under way before time moves, so that the half second is counted from
    // the start of both.
    ASSERT_TRUE(waitUntil([&] {
        return payload->requests(kBulkPath).size() == 1 &&
               checkA->requests(kConnectivityPath).size() == 2;
    }));
    clock.advance(499ms);
    // Half a second is the floor for a deadline of 0: at 499 ms the task still waits, and one more
    // millisecond ends it.
    EXPECT_FALSE(task.isReady());
    clock.advance(1ms);
    const auto result = runSync(std::move(task));
    ASSERT_TRUE(result);
    // The silent payload decides nothing and the second check gave no answer, so the verdict is
    // "cheap" and unreachable, after 0.5 s.
    EXPECT_EQ(*result, (ProbeResult{false, "cheap", ProbeFailure::unreachable, 0, 0.5}));
}

// Only a link with both TLS and xhttp gets 10 s. The transport may stand under `type` or
// `network`, letter case does not matter, and a fragment such as `#a` does no harm. Everything
// else gets 2 s, including a missing `security`, text that is no link, and an empty string.
TEST(ProbeDeadline, LinkTable) {
    const std::vector<std::pair<QString, double>> cases{
        {"vless://id@example.com:443?security=tls&type=xhttp#a", 10.0},
        {"vless://id@example.com:443?security=TLS&type=XHTTP", 10.0},
        {"vless://id@example.com:443?security=tls&network=xhttp", 10.0},
        {"vless://id@example.com:443?type=xhttp", 2.0},
        {"vless://id@example.com:443?security=reality&type=xhttp", 2.0},
        {"vless://id@example.com:443?security=tls&type=tcp", 2.0},
        {"vless://id@example.com:443?security=tls", 2.0},
        {"not a link", 2.0},
        {"", 2.0},
    };
    for (const auto& [link, expected] : cases) {
        EXPECT_EQ(Probe::deadline(link), expected) << link.toStdString();
    }
}

TEST(ProbeUrls, OverrideListsAndBackendFollowingDefaults) {
    const QList<QUrl> defaults{QUrl("https://default.example/generate_204")};
    const std::vector<std::pair<QString, QList<QUrl>>> cases{
        {"", defaults},
        {" , ", defaults},
        {"ftp://x.example/a, not a url", defaults},
        {"http://127.0.0.1:8080/generate_204, https://b.example/generate_204",
         {QUrl("http://127.0.0.1:8080/generate_204"), QUrl("https://b.example/generate_204")}},
        {"https://:443/x,https://c.example/x", {QUrl("https://c.example/x")}},
    };
    for (const auto& [list, expected] : cases) {
        EXPECT_EQ(ProbeURLs::urlsFrom(list, defaults), expected) << list.toStdString();
    }

    // The first origin is a fixed https one, and the second follows the backend address passed in,
    // keeping its scheme and port.
    const QList<QUrl> bulk = ProbeURLs::defaultBulkURLs(QUrl("http://127.0.0.1:8123"));
    ASSERT_EQ(bulk.size(), 2);
    EXPECT_EQ(bulk[0].scheme(), "https");
    EXPECT_EQ(bulk[0].path(), kBulkPath);
    EXPECT_NE(bulk[0].host(), "127.0.0.1");
    EXPECT_EQ(bulk[1], QUrl("http://127.0.0.1:8123/api/probe/bulk/v1"));

    ASSERT_EQ(ProbeURLs::connectivityURLs().size(), 2);
    // The environment can replace the list, so what follows is checked only for the built-in URLs.
    if (qEnvironmentVariableIsEmpty("TOVANI_PROBE_CONNECTIVITY_URLS")) {
        for (const auto& url : ProbeURLs::connectivityURLs()) {
            EXPECT_EQ(url.scheme(), "https");
            EXPECT_EQ(url.path(), kConnectivityPath);
        }
        // Different hosts, so that one of them being down does not make a working route look dead.
        EXPECT_NE(ProbeURLs::connectivityURLs()[0].host(), ProbeURLs::connectivityURLs()[1].host());
    }
    if (qEnvironmentVariableIsEmpty("TOVANI_PROBE_BULK_URLS")) {
        EXPECT_EQ(ProbeURLs::bulkURLs(),
                  ProbeURLs::defaultBulkURLs(tovani::kit::AppConstants::apiBases().first()));
    }
}
