/*
 * Drives the backend sync of an app model against a scripted backend, a fake tunnel, in-memory
 * storage and a clock under test control, and checks what each answer leaves behind. A test builds
 * a signed-in model with a known route, queues an answer for the subscription path, runs a sync,
 * then compares session, storage, phase, alert, back-off and recorded tunnel calls. The helpers
 * forget requests and tunnel calls made during set-up, so later counts cover the step under test.
 * Parameterised cases name links by letter, which keeps the expected routing readable. Later
 * groups cover answers overtaken by other events, system events, and settings that reach a running
 * tunnel.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <optional>
#include <string>

#include "app-core/tests/core_model_harness.h"
#include "dev/answer.h"
#include "dev/route_links.h"

using namespace std::chrono_literals;
using tovani::app_core::AppAlert;
using tovani::app_core::AppCoreModel;
using tovani::app_core::AppSettings;
using tovani::app_core::ExitNotice;
using tovani::app_core::Phase;
using tovani::app_core::testing::CoreModelTest;
using tovani::dev::Answer;
using tovani::kit::ExitLocationReason;
using tovani::kit::Session;
using tovani::kit::SubLocation;
using tovani::platform::Millis;
using tovani::platform::VpnStatus;

namespace {

const QString kSubPath = QStringLiteral("/api/sub");
const QString kGeoPath = QStringLiteral("/api/geo");
const QString kBrokenLink = QStringLiteral("vless://not-a-link");
// Differs from the limits sent in the blocked-device answers (4 and 5), so a test can tell a kept
// limit from a received one.
constexpr qint64 kStoredLimit = 2;

// Links that build: "A" and "B" lead to one country, "C" and "D" to another;
// "X" does not build.
QString link(char name) {
    // Built once and shared, so a letter stands for the same string in every test. The letter is
    // an offset from 'A': 'C' gives index 2, the first US link once the two DE links are passed. A
    // letter beyond the list would fail in at(), apart from 'X', which is handled before the
    // lookup.
    static const QStringList links =
        tovani::dev::routeLinks(QStringLiteral("account"), *tovani::dev::exitSite("DE"), false) +
        tovani::dev::routeLinks(QStringLiteral("account"), *tovani::dev::exitSite("US"), false);
    return name == 'X' ? kBrokenLink : links.at(name - 'A');
}

QStringList links(const std::string& names) {
    // Order is kept, because the tests compare candidate lists element by element: "BA" and "AB"
    // are different expectations. An empty string gives an empty list.
    QStringList list;
    for (char name : names) {
        list.append(link(name));
    }
    return list;
}

// A route answer with `primary` (none for '-') and the candidates `configs`.
Answer routeAnswer(char primary, const std::string& configs, QJsonObject extra = {}) {
    // The extra fields go in first, so "config" and "configs" replace entries of the same name.
    // With '-' the "config" key is absent altogether, while "configs" is present even when empty.
    QJsonObject body = extra;
    if (primary != '-') {
        body.insert("config", link(primary));
    }
    body.insert("configs", QJsonArray::fromStringList(links(configs)));
    return Answer::json(200, body);
}

Answer retryLater(int status, int seconds) {
    // The header value is a whole number of seconds in decimal, and the body is an empty object,
    // so the wait can come only from the header.
    return Answer::json(status, {}, {{"Retry-After", QByteArray::number(seconds)}});
}

// GoogleTest builds the full test name from this, so the names within one suite must be unique and
// use only letters, digits and underscores.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

class BackendSyncTest : public CoreModelTest {
protected:
    // A signed-in model whose session runs on "A" with "C" as the other
    // candidate; the tunnel is up when `connected`. Geolocation lookups run,
    // timers do not. Requests and tunnel calls made on the way are forgotten.
    AppCoreModel& signedIn(bool connected) {
        AppCoreModel& created = makeModel(true);
        Session session = signIn();
        session.configLink = link('A');
        session.configCandidates = links("AC");
        // Gives the session a known limit, which must survive a blocking answer that carries none.
        session.deviceLimit = kStoredLimit;
        created.persistSession(session);
        if (connected) {
            // Setting the fake's status does not move the phase by itself. The model takes it over
            // in applyTunnelStatus(), and some tests leave that call out on purpose to keep the
            // two apart.
            tunnel->setStatus(VpnStatus::connected);
            created.applyTunnelStatus();
            EXPECT_EQ(created.phase(), Phase::connected);
            // Connecting starts a geolocation lookup. It has to finish before the requests are
            // cleared, or it would be counted later as a lookup caused by the sync under test.
            EXPECT_TRUE(runUntil([&] { return !created.resolvingGeo(); }, 60s));
        }
        backend.clearRequests();
        tunnel->calls.clear();
        return created;
    }

    // Puts the back-off in the way of unforced syncs for about ten minutes.
    void backOff(AppCoreModel& model) {
        // The 503 asks for 600 seconds, far longer than the waits in the tests that use this
        // helper, so the back-off cannot run out halfway through them.
        backend.enqueue(kSubPath, retryLater(503, 600));
        ASSERT_TRUE(run(model.sync(true)));
        // A failed ASSERT returns from this helper only, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(model.backoff().isBackingOff(clock.date()));
        backend.clearRequests();
    }

    // Counts since the last clearRequests(), not since the model was made.
    int subRequests() const { return int(backend.requests(kSubPath).size()); }
    int geoRequests() const { return int(backend.requests(kGeoPath).size()); }

    // Used before checking that something did not happen. The default of 30 seconds is longer than
    // the longest wake wait of 20 seconds, so a delayed sync would have shown up by then.
    void settle(Millis span = 30s) { drain(span); }
};

// Gate and concurrency ----------------------------------------------------------

TEST_F(BackendSyncTest, TwoSyncsStartedTogetherMakeOneRequest) {
    auto& model = signedIn(false);
    // The two-second delay keeps the first sync in flight while the second one starts.
    backend.enqueue(kSubPath, routeAnswer('B', "B").after(2s));

    const auto first = start(model.sync(false));
    ASSERT_TRUE(model.syncing());
    // Forced on purpose: forcing passes the back-off but must not get past a sync that is already
    // running.
    const auto second = start(model.sync(true));
    EXPECT_TRUE(*second) << "the second sync must return at once";

    ASSERT_TRUE(runUntil([&] { return *first; }));
    EXPECT_EQ(subRequests(), 1);
    EXPECT_FALSE(model.syncing());
    EXPECT_EQ(model.session()->configLink, link('B'));
}

TEST_F(BackendSyncTest, UnforcedSyncWaitsOutTheBackOffAndForcedOneAsks) {
    auto& model = signedIn(false);
    ASSERT_NO_FATAL_FAILURE(backOff(model));

    // The task is finished as soon as start() returns, so an unforced sync under back-off gives up
    // instead of sleeping until the back-off ends.
    const auto unforced = start(model.sync(false));
    EXPECT_TRUE(*unforced);
    EXPECT_FALSE(model.syncing());
    settle(5s);
    EXPECT_EQ(subRequests(), 0);

    // The back-off still has most of its ten minutes to run, so only the force flag can let this
    // request out. A proper answer then clears both the failure count and the end time.
    backend.enqueue(kSubPath, routeAnswer('B', "B"));
    ASSERT_TRUE(run(model.sync(true)));
    EXPECT_EQ(subRequests(), 1);
    EXPECT_EQ(model.backoff().failures, 0);
    EXPECT_FALSE(model.backoff().until);
    EXPECT_EQ(model.backoff().lastAnswerAt, clock.date());
    EXPECT_EQ(model.session()->configLink, link('B'));
}

TEST_F(BackendSyncTest, PhaseFollowsTheTunnelOnceTheSyncEnds) {
    auto& model = signedIn(false);
    // Even a failed sync must pick up the tunnel status when it ends, so the answer here is an
    // error that changes nothing else.
    backend.enqueue(kSubPath, Answer::json(500, {}).after(2s));
    const auto finished = start(model.sync(false));
    // Unnoticed by the model until the sync ends.
    tunnel->setStatus(VpnStatus::connected);
    ASSERT_EQ(model.phase(), Phase::disconnected);

    ASSERT_TRUE(runUntil([&] { return *finished; }));
    EXPECT_EQ(model.phase(), Phase::connected);
}

TEST_F(BackendSyncTest, RequestCarriesTheSessionTokenAndRaisesTheWallClockMark) {
    auto& model = signedIn(false);
    settings->setExitCountry(QStringLiteral("US"));
    const double before = model.session()->lastGoodMaxWallClockSeen;
    // Moves the clock so that the new mark is strictly greater than the old one; without this step
    // the two could be equal.
    clock.advance(60s);

    backend.enqueue(kSubPath, Answer::json(500, {}).after(1s));
    // start() runs the sync up to its first wait, and the answer is a second away, so the next
    // checks see storage as it was while the request was pending.
    const auto finished = start(model.sync(true));
    // Stored before the request goes out.
    EXPECT_EQ(storage.session->lastGoodMaxWallClockSeen, clock.secondsSince1970());
    EXPECT_GT(storage.session->lastGoodMaxWallClockSeen, before);
    ASSERT_TRUE(runUntil([&] { return *finished; }));

    ASSERT_EQ(subRequests(), 1);
    const auto request = backend.requests(kSubPath).front();
    // The 500 answer leaves the session in place, so its token can still be read here for the
    // comparison.
    EXPECT_EQ(request.header("authorization"), "Bearer " + model.session()->token.toUtf8());
    EXPECT_EQ(request.queryItem(u"country"), QStringLiteral("US"));
}

// Answers ------------------------------------------------------------------------

struct ConnectedRouteCase {
    std::string name;
    // Passed as the second argument of sync(). It decides whether a running link that is still a
    // candidate may be kept.
    bool locationChanged;
    char primary;
    std::string configs;
    char expectedLink;
    std::string expectedCandidates;
    // The tunnel gets the new configuration (else only the fallbacks).
    bool reloads;
};

class ConnectedRouteTest : public BackendSyncTest,
                           public ::testing::WithParamInterface<ConnectedRouteCase> {};

TEST_P(ConnectedRouteTest, CarriesTheAnswerIntoTheRunningTunnel) {
    const ConnectedRouteCase& c = GetParam();
    auto& model = signedIn(true);
    // Copied before the sync, because a reload overwrites the tunnel's configuration and the
    // fallback-only cases must show it unchanged.
    const QString runningConfig = tunnel->config;
    backend.enqueue(kSubPath, routeAnswer(c.primary, c.configs));

    ASSERT_TRUE(run(model.sync(false, c.locationChanged)));
    // Lets a geolocation lookup started by the reload go out, and gives an unwanted one time to
    // appear in the cases that expect none.
    settle();

    const QString expected = link(c.expectedLink);
    ASSERT_TRUE(model.session());
    EXPECT_EQ(model.session()->configLink, expected);
    EXPECT_EQ(model.session()->configCandidates, links(c.expectedCandidates));
    EXPECT_EQ(storage.session, model.session());
    EXPECT_EQ(model.phase(), Phase::connected);
    // Holds in both branches: a reload carries the fallbacks along with the configuration, and
    // setFallbacks replaces them alone.
    EXPECT_EQ(tunnel->fallbacks, model.fallbackConfigs(expected));
    if (c.reloads) {
        EXPECT_EQ(tunnel->calls, QStringList{"reload"});
        EXPECT_EQ(tunnel->config, model.makeConfig(expected));
        EXPECT_GE(geoRequests(), 1) << "the new exit is looked up";
    } else {
        EXPECT_EQ(tunnel->calls, QStringList{"setFallbacks"});
        EXPECT_EQ(tunnel->config, runningConfig);
        EXPECT_EQ(geoRequests(), 0);
    }
}

// The tunnel runs on A. Primary B with candidates "BA" keeps A, moved to the front as "AB", unless
// the location changed, in which case B is loaded. Candidates "BC" no longer hold A, so B is
// loaded even without a location change. Primary A needs no reload despite the location change.
// Primary X is stored, but it does not build, so the tunnel keeps its configuration. An answer
// without links keeps A and cuts the stored candidates "AC" down to "A".
INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectedRouteTest,
    ::testing::Values(
        ConnectedRouteCase{"CandidatesStillHoldTheRunningLink", false, 'B', "BA", 'A', "AB", false},
        ConnectedRouteCase{"LocationChangeTakesThePrimary", true, 'B', "BA", 'B', "BA", true},
        ConnectedRouteCase{"RunningLinkGoneTakesThePrimary", false, 'B', "BC", 'B', "BC", true},
        ConnectedRouteCase{"SamePrimaryOnlyFallbacks", true, 'A', "AB", 'A', "AB", false},
        ConnectedRouteCase{"PrimaryThatDoesNotBuildOnlyFallbacks", true, 'X', "XB", 'X', "XB",
                           false},
        ConnectedRouteCase{"NoLinksKeepTheOldOne", false, '-', "", 'A', "A", false}),
    caseName<ConnectedRouteCase>);

struct DisconnectedRouteCase {
    std::string name;
    char primary;
    std::string configs;
    // Merged into the answer body beside the links; empty means the answer says nothing about the
    // location.
    QJsonObject extra;
    char expectedLink;
    std::string expectedCandidates;
    std::optional<ExitNotice> expectedNotice;
};

class DisconnectedRouteTest : public BackendSyncTest,
                              public ::testing::WithParamInterface<DisconnectedRouteCase> {};

TEST_P(DisconnectedRouteTest, StoresTheAnswerAndLeavesTheTunnelAlone) {
    const DisconnectedRouteCase& c = GetParam();
    auto& model = signedIn(false);
    // An earlier location outcome is applied first, so the answer has to replace it. The case
    // without a "location" field must end with no notice at all.
    model.applyLocationOutcome(SubLocation{"NL", "DE", true, ExitLocationReason::busy});
    backend.enqueue(kSubPath, routeAnswer(c.primary, c.configs, c.extra));

    ASSERT_TRUE(run(model.sync(false)));

    ASSERT_TRUE(model.session());
    EXPECT_EQ(model.session()->configLink, link(c.expectedLink));
    EXPECT_EQ(model.session()->configCandidates, links(c.expectedCandidates));
    EXPECT_EQ(storage.session, model.session());
    EXPECT_EQ(model.exitNotice(), c.expectedNotice);
    EXPECT_TRUE(tunnel->calls.isEmpty()) << tunnel->calls.join(",").toStdString();
    EXPECT_EQ(model.phase(), Phase::disconnected);
}

// In the first case JP was requested and US served as a fallback, which becomes a JP to US notice.
// The second has no links: A stays and candidate C is dropped, as happens with a running tunnel.
INSTANTIATE_TEST_SUITE_P(
    Answers, DisconnectedRouteTest,
    ::testing::Values(DisconnectedRouteCase{"TakesThePrimaryAndTheLocation",
                                            'B',
                                            "BD",
                                            {{"location", QJsonObject{{"requested", "JP"},
                                                                      {"served", "US"},
                                                                      {"fallback", true},
                                                                      {"reason", "unavailable"}}}},
                                            'B',
                                            "BD",
                                            ExitNotice::fallback("JP", QStringLiteral("US"))},
                      DisconnectedRouteCase{
                          "NoLinksKeepTheOldOne", '-', "", {}, 'A', "A", std::nullopt}),
    caseName<DisconnectedRouteCase>);

// The minimum wait is read only for retryable answers, so the value in the other case has no
// effect.
struct FailedAnswerCase {
    std::string name;
    Answer answer;
    // The failure counts against the back-off (else it is a proper answer).
    bool retryable;
    // At least this long before an unforced sync asks again.
    Millis minimumWait;
};

class FailedAnswerTest : public BackendSyncTest,
                         public ::testing::WithParamInterface<FailedAnswerCase> {};

TEST_P(FailedAnswerTest, ChangesNothingButTheBackOff) {
    const FailedAnswerCase& c = GetParam();
    auto& model = signedIn(true);
    // A copy, because the sync may replace the session that the model holds.
    const Session before = *model.session();
    backend.script(kSubPath, c.answer);

    ASSERT_TRUE(run(model.sync(false)));

    EXPECT_EQ(model.session()->configLink, before.configLink);
    EXPECT_EQ(model.session()->configCandidates, before.configCandidates);
    EXPECT_FALSE(model.session()->deviceBlocked);
    EXPECT_EQ(model.phase(), Phase::connected);
    EXPECT_EQ(model.alert(), std::nullopt);
    EXPECT_TRUE(tunnel->calls.isEmpty()) << tunnel->calls.join(",").toStdString();
    if (c.retryable) {
        EXPECT_EQ(model.backoff().failures, 1);
        ASSERT_TRUE(model.backoff().until);
        // A lower bound only: the test fixes how soon the next attempt may come, not the exact
        // length of the wait.
        EXPECT_GE(clock.date().msecsTo(*model.backoff().until), c.minimumWait.count());
        // A retryable failure does not count as hearing from the backend. The check made when the
        // app becomes active relies on this time.
        EXPECT_FALSE(model.backoff().lastAnswerAt);
    } else {
        EXPECT_EQ(model.backoff().failures, 0);
        EXPECT_FALSE(model.backoff().until);
        EXPECT_EQ(model.backoff().lastAnswerAt, clock.date());
    }
}

// The 500 with Retry-After 60 must hold for at least 60 seconds. The 429 without that header and
// the closed connection still wait at least one second. The 404 is a proper answer: no failure is
// counted and the answer time is set.
INSTANTIATE_TEST_SUITE_P(
    Statuses, FailedAnswerTest,
    ::testing::Values(FailedAnswerCase{"ServerErrorWithRetryAfter", retryLater(500, 60), true, 60s},
                      FailedAnswerCase{"TooManyRequests", Answer::json(429, {}), true, 1s},
                      FailedAnswerCase{"NoAnswer", Answer::closeConnection(), true, 1s},
                      FailedAnswerCase{"NotFound", Answer::json(404, {}), false, 0s}),
    caseName<FailedAnswerCase>);

// The parameter tells whether the tunnel is up when the 401 arrives.
class ExpiredSessionTest : public BackendSyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ExpiredSessionTest, StopsTheTunnelAndResetsTheAccount) {
    auto& model = signedIn(GetParam());
    backend.enqueue(kSubPath, Answer::json(401, {{"error", "unauthorized"}}));
    // Taken before the sync, because ending the session must raise the intent above this value.
    const qint64 intent = model.intent();

    ASSERT_TRUE(run(model.sync(false)));

    // Counts the stops instead of comparing the whole list, which leaves room for other tunnel
    // calls during the reset.
    EXPECT_EQ(tunnel->count("stop"), 1) << "stopped whatever the phase";
    EXPECT_GT(model.intent(), intent);
    EXPECT_FALSE(model.session());
    EXPECT_FALSE(storage.session);
    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_EQ(model.alert(), AppAlert::sessionExpired());
    EXPECT_FALSE(model.syncing());
}

INSTANTIATE_TEST_SUITE_P(Phases, ExpiredSessionTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Connected" : "Disconnected");
});

struct BlockedCase {
    std::string name;
    bool connected;
    // The tunnel's own status while the phase says disconnected.
    std::optional<VpnStatus> tunnelStatus;
    // Without a value the answer has no "limit" field, and the limit already stored must stay.
    std::optional<qint64> limit;
    bool stops;
    qint64 expectedLimit;
};

class BlockedDeviceTest : public BackendSyncTest,
                          public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(BlockedDeviceTest, MarksTheDeviceAndStopsARunningTunnel) {
    const BlockedCase& c = GetParam();
    auto& model = signedIn(c.connected);
    if (c.tunnelStatus) {
        // The model is not told about this status, so its phase still says disconnected while the
        // tunnel itself is starting.
        tunnel->setStatus(*c.tunnelStatus);
    }
    QJsonObject body{{"error", "device_limit"}};
    if (c.limit) {
        body.insert("limit", *c.limit);
    }
    backend.enqueue(kSubPath, Answer::json(409, body));
    // Read before the sync, so the case that stops nothing can show that the connection time did
    // not move.
    const auto connectedAt = model.connectedAt();

    ASSERT_TRUE(run(model.sync(false)));

    ASSERT_TRUE(storage.session);
    EXPECT_TRUE(storage.session->deviceBlocked);
    EXPECT_EQ(storage.session->deviceLimit, c.expectedLimit);
    // The mark must reach storage as well as memory, or a restart would lose it.
    EXPECT_EQ(model.session(), storage.session);
    EXPECT_EQ(model.phase(), Phase::disconnected);
    if (c.stops) {
        EXPECT_EQ(tunnel->calls, QStringList{"stop"});
        EXPECT_FALSE(model.connectedAt());
        EXPECT_EQ(model.alert(), AppAlert::deviceLimit(c.expectedLimit));
    } else {
        // A device that was not connected is marked quietly: no stop, no alert and no request to
        // show the window.
        EXPECT_TRUE(tunnel->calls.isEmpty());
        EXPECT_EQ(model.connectedAt(), connectedAt);
        EXPECT_EQ(model.alert(), std::nullopt);
        EXPECT_EQ(model.windowRequest(), 0);
    }
}

// The limit in the answer is stored and shown, 5 or 4 here. Without one the stored 2 stays and
// appears in the alert. The last case shows that the stop depends on the tunnel's status as well
// as on the phase: the phase is disconnected, yet a connecting tunnel is stopped.
INSTANTIATE_TEST_SUITE_P(
    Phases, BlockedDeviceTest,
    ::testing::Values(BlockedCase{"DisconnectedAndInactive", false, std::nullopt, 5, false, 5},
                      BlockedCase{"Connected", true, std::nullopt, 5, true, 5},
                      BlockedCase{"ConnectedWithoutLimitKeepsTheStoredOne", true, std::nullopt,
                                  std::nullopt, true, kStoredLimit},
                      BlockedCase{"TunnelStartingWhileDisconnected", false, VpnStatus::connecting,
                                  4, true, 4}),
    caseName<BlockedCase>);

// Dropped answers -----------------------------------------------------------------

class DroppedAnswerTest;

struct DroppedCase {
    std::string name;
    // What happens while the request travels.
    std::function<void(DroppedAnswerTest&, AppCoreModel&)> meanwhile;
};

// The case functions are not members of the fixture, so they cannot reach its protected helpers.
// These public wrappers open just the two they need.
class DroppedAnswerTest : public BackendSyncTest,
                          public ::testing::WithParamInterface<DroppedCase> {
public:
    void startTask(QCoro::Task<void> task) { start(std::move(task)); }
    void queue(const QString& path, Answer answer) { backend.enqueue(path, std::move(answer)); }
};

TEST_P(DroppedAnswerTest, OnlyTheBackOffRecordsIt) {
    auto& model = signedIn(false);
    // If it were applied, this answer would block the device and raise an alert with limit 7, so
    // every trace of it is easy to recognise.
    backend.enqueue(kSubPath, Answer::json(409, {{"limit", 7}}).after(2s));
    const auto finished = start(model.sync(false));
    // The event must fall between the request going out and the answer two seconds later. Acting
    // earlier would test a sync that had not asked yet.
    ASSERT_TRUE(tovani::testing::waitUntil([&] { return subRequests() == 1; }));

    GetParam().meanwhile(*this, model);
    ASSERT_TRUE(runUntil([&] { return *finished; }));

    // The backend did answer, so the time is recorded although the content is ignored.
    EXPECT_EQ(model.backoff().lastAnswerAt, clock.date());
    // After signing out there may be no session at all, which is as good as one that is not
    // blocked.
    EXPECT_TRUE(!model.session() || !model.session()->deviceBlocked);
    EXPECT_TRUE(!storage.session || !storage.session->deviceBlocked);
    EXPECT_NE(model.alert(), AppAlert::deviceLimit(7));
    EXPECT_FALSE(model.syncing());
}

// Each event makes the pending answer outdated in its own way: the session is gone, it belongs to
// another token, or a connect has begun. In the last case the 500 comes after ten seconds, so the
// connect is still under way when the 409 arrives after two.
INSTANTIATE_TEST_SUITE_P(
    Meanwhile, DroppedAnswerTest,
    ::testing::Values(DroppedCase{"SignedOut",
                                  [](DroppedAnswerTest& test, AppCoreModel& model) {
                                      test.startTask(model.signOut());
                                  }},
                      DroppedCase{"AnotherAccountSignedIn",
                                  [](DroppedAnswerTest&, AppCoreModel& model) {
                                      model.persistSession(Session(QStringLiteral("other-token"),
                                                                   QStringLiteral("other"),
                                                                   QStringLiteral("email")));
                                  }},
                      DroppedCase{"ConnectStarted",
                                  [](DroppedAnswerTest& test, AppCoreModel& model) {
                                      test.queue(kSubPath, Answer::json(500, {}).after(10s));
                                      test.startTask(model.connect());
                                      EXPECT_TRUE(model.connecting());
                                  }}),
    caseName<DroppedCase>);

// System events -------------------------------------------------------------------

struct WakeCase {
    std::string name;
    // A fraction from 0 to 1 that picks the wait between 3 and 20 seconds: 0.5 gives 3 + 0.5 × 17
    // = 11.5 seconds.
    double random;
    Millis delay;
};

class WakeTest : public BackendSyncTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WakeTest, SyncsForcedAfterARandomWait) {
    auto& model = signedIn(false);
    // With the back-off in place an unforced sync would send nothing, so the request seen below
    // proves that waking forces it.
    ASSERT_NO_FATAL_FAILURE(backOff(model));
    // Has to be set before onWake() runs, since the wait is drawn from it.
    randomValue = GetParam().random;
    model.installSystemEvents();
    // The handler is filled in by installSystemEvents(); calling it while empty would throw.
    ASSERT_TRUE(onWake);

    const Millis woke = clock.now();
    onWake();
    ASSERT_TRUE(runUntil([&] { return subRequests() == 1; }, 60s));
    EXPECT_EQ(clock.now() - woke, GetParam().delay);
}

INSTANTIATE_TEST_SUITE_P(Delays, WakeTest,
                         ::testing::Values(WakeCase{"Shortest", 0, 3s},
                                           WakeCase{"Between", 0.5, 11500ms},
                                           WakeCase{"Longest", 1, 20s}),
                         caseName<WakeCase>);

TEST_F(BackendSyncTest, WakeWaitOutlivingTheModelAsksNothing) {
    auto& model = signedIn(false);
    model.installSystemEvents();
    ASSERT_TRUE(onWake);
    onWake();
    // The local reference hides the fixture's member of the same name, hence the qualified name.
    // The reference dangles from here on and must not be used.
    CoreModelTest::model.reset();
    // Runs past the longest possible wait of 20 seconds, so a wait that still reached for the
    // destroyed model would have ended by now.
    settle();
    EXPECT_EQ(subRequests(), 0);
}

struct BecameActiveCase {
    std::string name;
    // Seconds since the backend last answered (negative: the clock went back
    // past it); nothing when it never answered.
    std::optional<qint64> answeredAgo;
    bool asks;
};

class BecameActiveTest : public BackendSyncTest,
                         public ::testing::WithParamInterface<BecameActiveCase> {};

TEST_P(BecameActiveTest, AsksOnlyWhenTheBackendWasQuietForTwoMinutes) {
    const BecameActiveCase& c = GetParam();
    auto& model = signedIn(false);
    if (c.answeredAgo) {
        // Repeats the route the session already has, so this sync sets the answer time and leaves
        // the route as it was.
        backend.enqueue(kSubPath, routeAnswer('A', "AC"));
        ASSERT_TRUE(run(model.sync(true)));
        ASSERT_TRUE(model.backoff().lastAnswerAt);
        backend.clearRequests();
        // Shifts the date relative to the recorded answer; a negative number puts it before that
        // answer.
        clock.setDate(clock.date().addSecs(*c.answeredAgo));
    }
    model.installSystemEvents();
    ASSERT_TRUE(onBecameActive);

    const Millis became = clock.now();
    onBecameActive();
    if (c.asks) {
        ASSERT_TRUE(runUntil([&] { return subRequests() == 1; }, 60s));
        EXPECT_EQ(clock.now() - became, 1s) << "half of the longest wait of two seconds";
    } else {
        settle();
        EXPECT_EQ(subRequests(), 0);
    }
}

// The limit is inclusive: 119 seconds is still fresh, 120 asks. A date 60 seconds before the last
// answer says nothing about its age, so it asks as well, as does a backend that never answered.
INSTANTIATE_TEST_SUITE_P(Ages, BecameActiveTest,
                         ::testing::Values(BecameActiveCase{"NeverAnswered", std::nullopt, true},
                                           BecameActiveCase{"JustAnswered", 0, false},
                                           BecameActiveCase{"AnsweredAlmostTwoMinutesAgo", 119,
                                                            false},
                                           BecameActiveCase{"AnsweredTwoMinutesAgo", 120, true},
                                           BecameActiveCase{"ClockWentBack", -60, true}),
                         caseName<BecameActiveCase>);

// Unlike waking, becoming active does not force the sync. The failed answer sets no answer time,
// so it is the back-off and not the two-minute rule that holds the request back.
TEST_F(BackendSyncTest, BecameActiveRespectsTheBackOff) {
    auto& model = signedIn(false);
    ASSERT_NO_FATAL_FAILURE(backOff(model));
    model.installSystemEvents();
    onBecameActive();
    settle();
    EXPECT_EQ(subRequests(), 0);
}

// Settings that change a running tunnel --------------------------------------------

struct ExitCountryCase {
    std::string name;
    QString stored;
    QString given;
    QString expectedStored;
    // The "code" tracked; nothing when the choice did not change.
    std::optional<QString> tracked;
};

class SelectExitCountryTest : public BackendSyncTest,
                              public ::testing::WithParamInterface<ExitCountryCase> {};

TEST_P(SelectExitCountryTest, StoresANewChoiceOnly) {
    const ExitCountryCase& c = GetParam();
    // Stored before the model is made, so the model starts with this choice.
    settings->setExitCountry(c.stored);
    auto& model = signedIn(false);
    // A rate-limited outcome leaves a snooze and a notice behind. A new choice must clear both,
    // and repeating the old choice must keep both.
    model.applyLocationOutcome(
        SubLocation{"DE", std::nullopt, false, ExitLocationReason::rateLimited});
    ASSERT_TRUE(model.exitCountrySnoozeUntil());

    ASSERT_TRUE(run(model.selectExitCountry(c.given)));

    EXPECT_EQ(settings->exitCountry(), c.expectedStored);
    // A second settings object over the same defaults reads the value back, which shows that it
    // was written and not just held in memory.
    EXPECT_EQ(AppSettings(defaults, std::nullopt, false).exitCountry(), c.expectedStored);
    if (c.tracked) {
        // Must be fatal, because front() on an empty list is undefined.
        ASSERT_EQ(analytics->events.size(), 1);
        EXPECT_EQ(analytics->events.front().name, "location_selected");
        EXPECT_EQ(analytics->events.front().params,
                  (QHash<QString, QString>{{"code", *c.tracked}}));
        EXPECT_FALSE(model.exitCountrySnoozeUntil());
        EXPECT_EQ(model.exitNotice(), std::nullopt);
    } else {
        EXPECT_TRUE(analytics->events.isEmpty());
        EXPECT_TRUE(model.exitCountrySnoozeUntil());
        EXPECT_EQ(model.exitNotice(), ExitNotice::rateLimited());
    }
    settle(5s);
    EXPECT_EQ(subRequests(), 0) << "no sync while disconnected";
}

// Input is trimmed and put in upper case before it is compared: " de " equals the stored DE, so
// nothing is tracked. "Germany" is not a valid code and becomes the empty value, which means
// automatic and is tracked as "auto". "x1" also becomes empty, but that was already the choice, so
// it counts as no change.
INSTANTIATE_TEST_SUITE_P(
    Codes, SelectExitCountryTest,
    ::testing::Values(ExitCountryCase{"SameAfterNormalising", "DE", " de ", "DE", std::nullopt},
                      ExitCountryCase{"InvalidMeansAutomatic", "DE", "Germany", "",
                                      QStringLiteral("auto")},
                      ExitCountryCase{"NewCountry", "", "fr", "FR", QStringLiteral("FR")},
                      ExitCountryCase{"InvalidWhileAutomatic", "", "x1", "", std::nullopt}),
    caseName<ExitCountryCase>);

TEST_F(BackendSyncTest, SelectingAnExitWhileConnectedSwitchesToTheNewRoute) {
    auto& model = signedIn(true);
    // Shows that choosing a country forces its sync; an unforced one would be held back here. The
    // failed sync makes no tunnel calls, so the list is still empty afterwards.
    ASSERT_NO_FATAL_FAILURE(backOff(model));
    // The running link is still a candidate, yet the new country's primary wins.
    backend.enqueue(kSubPath, routeAnswer('D', "DA"));

    ASSERT_TRUE(run(model.selectExitCountry(QStringLiteral("us"))));
    settle();

    ASSERT_EQ(subRequests(), 1);
    EXPECT_EQ(backend.requests(kSubPath).front().queryItem(u"country"), QStringLiteral("US"));
    EXPECT_EQ(model.session()->configLink, link('D'));
    EXPECT_EQ(tunnel->calls, QStringList{"reload"});
    EXPECT_EQ(tunnel->config, model.makeConfig(link('D')));
    EXPECT_GE(geoRequests(), 1);
}

struct AlwaysOnCase {
    std::string name;
    bool connected;
    bool value;
    // The installed rule follows the switch now.
    bool applied;
};

class AlwaysOnTest : public BackendSyncTest, public ::testing::WithParamInterface<AlwaysOnCase> {};

TEST_P(AlwaysOnTest, StoresTheSwitchAndTurnsTheRuleOffAtOnceButOnOnlyWhileConnected) {
    const AlwaysOnCase& c = GetParam();
    // Starts from the opposite value, so the call below is a real change.
    settings->setAlwaysOn(!c.value);
    auto& model = signedIn(c.connected);

    ASSERT_TRUE(run(model.setAlwaysOn(c.value)));

    EXPECT_EQ(settings->alwaysOn(), c.value);
    EXPECT_EQ(AppSettings(defaults, std::nullopt, false).alwaysOn(), c.value);
    if (c.applied) {
        EXPECT_EQ(tunnel->calls, QStringList{"setOnDemand"});
        EXPECT_EQ(tunnel->onDemand, c.value);
    } else {
        EXPECT_TRUE(tunnel->calls.isEmpty());
    }
}

// Turning the switch off reaches the installed rule in either state. Turning it on while
// disconnected is only stored, and the tunnel gets no call.
INSTANTIATE_TEST_SUITE_P(States, AlwaysOnTest,
                         ::testing::Values(AlwaysOnCase{"ConnectedOn", true, true, true},
                                           AlwaysOnCase{"ConnectedOff", true, false, true},
                                           AlwaysOnCase{"DisconnectedOn", false, true, false},
                                           AlwaysOnCase{"DisconnectedOff", false, false, true}),
                         caseName<AlwaysOnCase>);

struct ReloadCase {
    std::string name;
    bool connected;
    char running;
    bool reloads;
};

class ReloadTunnelConfigTest : public BackendSyncTest,
                               public ::testing::WithParamInterface<ReloadCase> {};

TEST_P(ReloadTunnelConfigTest, RebuildsTheRunningConfiguration) {
    const ReloadCase& c = GetParam();
    auto& model = signedIn(c.connected);
    Session session = *model.session();
    session.configLink = link(c.running);
    // Replaces the running link only; the candidates "AC" stay, and the tunnel is not told.
    model.persistSession(session);
    // Changed after the tunnel came up, so finding the domain in the configuration later proves
    // that it was rebuilt from current settings and not sent again as it was.
    settings->setSplitDomains({QStringLiteral("example.org")});

    ASSERT_TRUE(run(model.reloadTunnelConfig()));

    if (c.reloads) {
        EXPECT_EQ(tunnel->calls, QStringList{"reload"});
        EXPECT_EQ(tunnel->config, model.makeConfig(link(c.running)));
        EXPECT_TRUE(tunnel->config.contains("example.org"));
        EXPECT_EQ(tunnel->fallbacks, model.fallbackConfigs(link(c.running)));
        // Keeps the comparison above from passing with two empty lists.
        EXPECT_FALSE(tunnel->fallbacks.isEmpty());
    } else {
        EXPECT_TRUE(tunnel->calls.isEmpty());
    }
}

// A link that does not build leaves a connected tunnel untouched: no reload and no stop, so it
// goes on with the configuration it has.
INSTANTIATE_TEST_SUITE_P(States, ReloadTunnelConfigTest,
                         ::testing::Values(ReloadCase{"Connected", true, 'A', true},
                                           ReloadCase{"Disconnected", false, 'A', false},
                                           ReloadCase{"LinkDoesNotBuild", true, 'X', false}),
                         caseName<ReloadCase>);

} // namespace
