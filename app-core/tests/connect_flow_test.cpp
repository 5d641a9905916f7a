/*
 * Drives the app model's connect, disconnect and toggle against a fake tunnel, a scripted
 * development backend and a test clock, and compares phase, alert, analytics, tunnel calls and
 * stored session. A test sets up the backend and session, makes the model with modelWith, then
 * finishes an operation with run, or leaves it going with start and moves on with runUntil, settle
 * or drain. ConnectFlowTest holds the shared checks and counts configuration builds; the
 * parameterized suites feed one test body a table of cases. SlowStopTest puts the tunnel
 * controller over a fake VPN system in place of the fake tunnel, so a slow stop reaches the
 * model's phase.
 */
#include <gtest/gtest.h>

#include <QTcpServer>

#include <functional>
#include <vector>

#include "app-core/tests/route_test_support.h"
#include "app-core/tunnel_controller.h"
#include "kit/route/xray_config_builder.h"
#include "kit/route/xray_config_error.h"
#include "platform/testing/fake_vpn_system.h"
#include "platform/testing/memory_keychain.h"

using namespace std::chrono_literals;
using tovani::app_core::AppAlert;
using tovani::app_core::AppCoreModel;
using tovani::app_core::ExitNotice;
using tovani::app_core::Phase;
using tovani::app_core::TunnelController;
using tovani::app_core::TunnelError;
using tovani::app_core::TunnelStartError;
using tovani::app_core::testing::CountingAPIClient;
using tovani::app_core::testing::kFirstHost;
using tovani::app_core::testing::onHost;
using tovani::app_core::testing::RecordingAnalytics;
using tovani::app_core::testing::routeAnswer;
using tovani::app_core::testing::RouteTest;
using tovani::dev::Answer;
using tovani::kit::Session;
using tovani::platform::FakeVpnConnection;
using tovani::platform::Millis;
using tovani::platform::VpnStatus;

namespace {

using Event = RecordingAnalytics::Event;

// The route request. Counting its arrivals shows whether a connect asked the backend or made do
// with the saved route.
const QString kSub = QStringLiteral("/api/sub");
// The probe that tests a link through the tunnel. The time of its first arrival shows how long the
// connect waited, and scripting it holds a connect in the middle of a probe.
const QString kCheck = QStringLiteral("/generate_204");
// The builder throws on this link. TunnelFailureTest relies on that twice: to make the backend's
// primary link unusable and to obtain the alert text it expects.
const QString kBadLink = QStringLiteral("vless://not-a-usable-link");

Event connected(bool savedRoute) {
    return {"vpn_connect", {{"saved_route", savedRoute ? "1" : "0"}}};
}

// The reason is the id of the alert shown, so connectFailed(false) is expected as "connect-false"
// and a device limit as "devices".
Event failed(const QString& reason) {
    return {"vpn_connect_failed", {{"reason", reason}}};
}

// GoogleTest takes the name as part of the test's own name, so each case in a suite needs a
// unique, non-empty one made of letters and digits, without spaces or dashes.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// The wrapped builder counts a build and then calls the real one, so the configurations stay
// genuine and can be compared as text with what the tunnel received.
class ConnectFlowTest : public RouteTest {
protected:
    void SetUp() override {
        RouteTest::SetUp();
        configBuilder = [this](const QString& link, const tovani::kit::RoutingOptions& routing) {
            ++builds[link];
            return tovani::kit::XrayConfigBuilder::build(link, routing);
        };
    }

    // Every link built since `builds` was cleared was built once.
    void expectEachBuiltOnce() const {
        // Without this the loop below would pass on an empty table, for instance when the counts
        // were cleared too late.
        EXPECT_FALSE(builds.isEmpty());
        for (auto it = builds.cbegin(); it != builds.cend(); ++it) {
            EXPECT_EQ(it.value(), 1) << it.key().toStdString();
        }
    }

    // Goes through the current model, so modelWith has to run first. That is why the tests fill
    // deadConfigs only after making the model.
    QString configOf(const QString& link) const { return model->makeConfig(link); }

    // The session as the connect stores it before asking anything: the highest
    // wall-clock time seen raised to now.
    Session notedNow(Session session) const {
        // Reads the clock when called. Call it after the clock has been advanced to the start of
        // the connect and before the connect runs, or the expected time will not match the stored
        // one.
        session.lastGoodMaxWallClockSeen = clock.secondsSince1970();
        return session;
    }

    // A connect that the guard drops changes nothing at all.
    void expectConnectIgnored() {
        // Everything is sampled before the extra connect, because the helper is also used while
        // another connect or a disconnect is in progress and the values are then not at their
        // defaults.
        const qint64 intent = model->intent();
        const qint64 generation = model->syncGeneration();
        const Phase phase = model->phase();
        const bool connecting = model->connecting();
        const auto events = analytics->events;
        const auto calls = tunnel->calls;
        const auto requests = backend.requests().size();
        const auto saves = storage.saves;

        // Uses start instead of run, so the flag is read before the clock moves on: a connect that
        // waited for anything would still be unfinished here.
        const auto done = start(model->connect());
        EXPECT_TRUE(*done) << "the guard returns at once";
        EXPECT_EQ(model->intent(), intent);
        EXPECT_EQ(model->syncGeneration(), generation);
        EXPECT_EQ(model->phase(), phase);
        EXPECT_EQ(model->connecting(), connecting);
        EXPECT_EQ(analytics->events, events);
        EXPECT_EQ(tunnel->calls, calls);
        EXPECT_EQ(storage.saves, saves);
        // A request needs time to arrive, so the backend is counted only after a short wait. 100
        // ms is far below the 3 s the scripted answer takes in the test that calls this while
        // connecting, so the outer connect cannot move on meanwhile.
        settle(100ms);
        EXPECT_EQ(backend.requests().size(), requests);
    }

    // Configuration builds per link.
    QHash<QString, int> builds;
};

TEST_F(ConnectFlowTest, ConnectsWithTheRoutePolicyAndReportsTheProbe) {
    const Session session = routedSession();
    const QStringList links = devLinks(session);
    ASSERT_EQ(session.configLink, links[0]);
    settings->setAlwaysOn(false);
    settings->setExitCountry(QStringLiteral("JP"));
    // With no configuration installed the connect has to ask for one, which is why "prepare" leads
    // the expected calls here and is missing from the tests that leave this alone.
    tunnel->managerInstalled = false;
    auto& model = modelWith(session);
    const qint64 intent = model.intent();
    const qint64 generation = model.syncGeneration();
    const double startedAt = clock.secondsSince1970();

    ASSERT_TRUE(run(model.connect()));

    EXPECT_EQ(model.phase(), Phase::connected);
    EXPECT_FALSE(model.connecting());
    EXPECT_EQ(model.alert(), std::nullopt);
    EXPECT_FALSE(model.usingSavedRoute());
    EXPECT_EQ(model.connectedAt(), tunnel->connectedAt());
    EXPECT_TRUE(model.connectedAt().has_value());
    EXPECT_EQ(model.sessionUp(), 0);
    EXPECT_EQ(model.sessionDown(), 0);
    // One connect raises both counters by exactly one. The intent is what later marks a run as
    // stale, so a second step here would make a connect outdate itself.
    EXPECT_EQ(model.intent(), intent + 1);
    EXPECT_EQ(model.syncGeneration(), generation + 1);

    const auto requests = backend.requests(kSub);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].queryItem(u"country"), QStringLiteral("JP"));
    EXPECT_FALSE(requests[0].queryItem(u"avoid"));
    EXPECT_FALSE(requests[0].queryItem(u"avoid_transport"));

    // The full exit was replaced: the notice comes from the connect's own answer.
    EXPECT_EQ(model.exitNotice(), ExitNotice::fallback("JP", QString("DE")));
    EXPECT_EQ(analytics->events,
              (QList<Event>{{"location_fallback",
                             {{"requested", "JP"}, {"served", "DE"}, {"reason", "busy"}}},
                            connected(false)}));

    // The order matters: fallbacks and the on-demand rule are sent only after a link has passed
    // its probe. setOnDemand is called even with always-on switched off, to write false.
    EXPECT_EQ(tunnel->calls, (QStringList{"prepare", "start", "setFallbacks", "setOnDemand"}));
    EXPECT_EQ(tunnel->config, configOf(links[0]));
    EXPECT_EQ(tunnel->onDemand, false);
    EXPECT_EQ(tunnel->fallbacks, model.fallbackConfigs(links[0]));
    // Three candidates less the one in use leave two fallbacks.
    EXPECT_EQ(tunnel->fallbacks.size(), 2);

    const auto up = firstStatus(VpnStatus::connected);
    const auto checks = arrivalsAt(kCheck);
    ASSERT_TRUE(up);
    ASSERT_FALSE(checks.isEmpty());
    // The first probe is due 2 s after the tunnel reports connected; the further 350 ms is room
    // for the request to arrive.
    EXPECT_GE(checks.first() - *up, 2000ms);
    EXPECT_LE(checks.first() - *up, 2350ms);

    // Outcome reports may still be on their way when connect returns, so they are waited for. The
    // settle after it gives a surplus report time to show up before the list is compared.
    ASSERT_TRUE(runUntil([&] { return !service->routeOutcomes().isEmpty(); }, 5s));
    settle();
    EXPECT_EQ(outcomes(), (QList<std::pair<qint64, bool>>{{0, true}}));
    EXPECT_EQ(service->routeOutcomes()[0].accountId, session.accountId);
    EXPECT_EQ(service->routeOutcomes()[0].diagnosticContextId.size(), 32);

    ASSERT_TRUE(storage.session);
    EXPECT_EQ(storage.session, model.session());
    EXPECT_EQ(storage.session->configLink, links[0]);
    EXPECT_EQ(storage.session->configCandidates, links);
    // An answer from the backend renews the time the route was received, which restarts the age
    // that SavedRouteTest measures. A connect over the saved route leaves it as it was.
    EXPECT_GE(storage.session->lastGoodReceivedAt, startedAt);
}

TEST_F(ConnectFlowTest, FailsOverToTheSecondCandidateAndKeepsIt) {
    const Session session = routedSession();
    const QStringList links = devLinks(session);
    auto& model = modelWith(session);
    // The tunnel still reports connected with a dead configuration; the link fails at its probe,
    // not at the start.
    tunnel->deadConfigs = {configOf(links[0])};

    ASSERT_TRUE(run(model.connect()));

    EXPECT_EQ(model.phase(), Phase::connected);
    EXPECT_EQ(model.alert(), std::nullopt);
    // The second candidate goes in by reload, with no stop and no second start. Once links[1] is
    // accepted the fallbacks are the remaining candidates in list order, links[0] and links[2], so
    // a link that just failed stays among them.
    EXPECT_EQ(tunnel->calls, (QStringList{"start", "reload", "setFallbacks", "setOnDemand"}));
    EXPECT_EQ(tunnel->config, configOf(links[1]));
    // Sent again around the new primary link once it is stored.
    EXPECT_EQ(tunnel->fallbacks, (QStringList{configOf(links[0]), configOf(links[2])}));
    ASSERT_TRUE(storage.session);
    EXPECT_EQ(storage.session->configLink, links[1]);
    EXPECT_EQ(storage.session->configCandidates, links);
    EXPECT_EQ(model.session(), storage.session);
    EXPECT_EQ(analytics->events, QList<Event>{connected(false)});

    // The primary link's two attempts find no engine; the reloaded one is probed 2 s later.
    const auto up = firstStatus(VpnStatus::connected);
    const auto checks = arrivalsAt(kCheck);
    ASSERT_TRUE(up);
    ASSERT_FALSE(checks.isEmpty());
    // The bound is 2.5 s later than the 2000 ms of a working primary link. No probe request
    // arrives for the dead link, so the first arrival already belongs to the second candidate.
    EXPECT_GE(checks.first() - *up, 4500ms);
    EXPECT_LE(checks.first() - *up, 4850ms);

    ASSERT_TRUE(runUntil([&] { return service->routeOutcomes().size() == 2; }, 5s));
    settle();
    // Both links are reported under their place in the candidate list: place 0 failed and place 1
    // carried data.
    EXPECT_EQ(outcomes(), (QList<std::pair<qint64, bool>>{{0, false}, {1, true}}));
}

// One row of link indexes from which the test makes a route answer, and the result it expects. The
// same index stands for the same link in each field except outcomes, which holds places in the
// answer's list.
struct OrdinalCase {
    std::string name;
    // Indexes into a pool of links on distinct hosts.
    int config;
    // The answer's candidate list in order. It may repeat a link or leave out the primary one.
    std::vector<int> configs;
    // Links whose configuration the fake engine will not run, so their probes fail.
    std::vector<int> dead;
    // Expected reports in the order the links were tried, each as the place in the answer's list
    // and whether the link worked.
    QList<std::pair<qint64, bool>> outcomes;
    // Pool index of the link that must end up both running and stored.
    int accepted;
    int reloads;
};

// GoogleTest finds this by its parameter type. Without it a failing case would be printed as raw
// bytes.
void PrintTo(const OrdinalCase& c, std::ostream* out) {
    *out << c.name;
}

class OrdinalTest : public ConnectFlowTest, public ::testing::WithParamInterface<OrdinalCase> {};

TEST_P(OrdinalTest, EachCandidateIsProbedOnceAndReportedByItsFirstPlace) {
    const OrdinalCase& c = GetParam();
    const Session session = signIn();
    QStringList pool;
    for (int i = 0; i < 5; ++i) {
        // The five links differ only in host. That is enough to give each its own configuration,
        // so a dead index blocks one link and no other.
        pool.append(onHost(devLinks(session)[0], QStringLiteral("p%1.edge.tovani.test").arg(i)));
    }
    QStringList configs;
    for (int index : c.configs) {
        configs.append(pool[index]);
    }
    // The third argument is passed where a scripted route is expected to be reported; the XHTTP
    // test leaves it out and expects no reports.
    backend.script(
        kSub, routeAnswer(pool[c.config], configs, QStringLiteral("diag_ordinals_0123456789")));
    auto& model = modelWith(session);
    for (int index : c.dead) {
        tunnel->deadConfigs.append(configOf(pool[index]));
    }

    ASSERT_TRUE(run(model.connect()));
    // Waiting for the exact count and then settling catches both a missing report, by the timeout,
    // and one too many, by the comparison below.
    ASSERT_TRUE(runUntil([&] { return service->routeOutcomes().size() == c.outcomes.size(); }, 5s));
    settle();

    EXPECT_EQ(model.phase(), Phase::connected);
    EXPECT_EQ(outcomes(), c.outcomes);
    EXPECT_EQ(tunnel->count("reload"), c.reloads);
    EXPECT_EQ(tunnel->config, configOf(pool[c.accepted]));
    ASSERT_TRUE(storage.session);
    EXPECT_EQ(storage.session->configLink, pool[c.accepted]);
}

// In the first case links 1 and 0 fail and 2 works, which takes two reloads. The reports count
// places in the answer's list without repeats, [0, 1, 2], not the order of trying: link 1 has
// place 1 although it went first, and link 2 has place 2 although it stands fourth in the raw
// list. In the second case link 4 fails unreported, because it has no place in the list, and link
// 0 is accepted after one reload.
INSTANTIATE_TEST_SUITE_P(
    Candidates, OrdinalTest,
    ::testing::Values(
        // The list is [1, 0, 2] after the repeats are left out.
        OrdinalCase{"PrimaryRepeatedInTheList",
                    1,
                    {0, 1, 0, 2},
                    {1, 0},
                    {{1, false}, {0, false}, {2, true}},
                    2,
                    2},
        OrdinalCase{"PrimaryOutsideTheListIsNotReported", 4, {0, 1}, {4}, {{0, true}}, 0, 1}),
    caseName<OrdinalCase>);

TEST_F(ConnectFlowTest, AllCandidatesFailingStopsOnceAndFails) {
    const Session session = routedSession();
    const QStringList links = devLinks(session);
    auto& model = modelWith(session);
    for (const QString& link : links) {
        tunnel->deadConfigs.append(configOf(link));
    }
    // Setting up the dead list goes through makeConfig as well, so the counts are cleared here and
    // afterwards hold only what the connect builds.
    builds.clear();

    ASSERT_TRUE(run(model.connect()));
    ASSERT_TRUE(runUntil([&] { return service->routeOutcomes().size() == 3; }, 5s));
    // The build counts are compared after this so that a late build would be seen too.
    settle();
    // Started, reloaded twice, each time with the others as fallbacks: one build each.
    EXPECT_EQ(builds.keys().size(), 3);
    expectEachBuiltOnce();

    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_FALSE(model.connecting());
    EXPECT_EQ(model.alert(), AppAlert::connectFailed(false));
    EXPECT_EQ(analytics->events, QList<Event>{failed("connect-false")});
    // One Reality link among them: no second route request avoiding XHTTP.
    EXPECT_EQ(requestCount(kSub), 1);
    // Running out of candidates ends in a single stop. Neither setFallbacks nor setOnDemand is
    // sent, since no link was accepted.
    EXPECT_EQ(tunnel->calls, (QStringList{"start", "reload", "reload", "stop"}));
    EXPECT_EQ(outcomes(), (QList<std::pair<qint64, bool>>{{0, false}, {1, false}, {2, false}}));
    ASSERT_TRUE(storage.session);
    // With no link accepted, the answer's own primary link stays the stored one; the last link
    // tried does not replace it.
    EXPECT_EQ(storage.session->configLink, links[0]);
}

// Ten dead candidates are more than the window has time for, so the time limit ends the connect
// and not the end of the list.
TEST_F(ConnectFlowTest, NoNewCandidateAfterFifteenSecondsOfVerification) {
    const Session session = signIn();
    QStringList pool;
    for (int i = 0; i < 10; ++i) {
        pool.append(onHost(devLinks(session)[0], QStringLiteral("w%1.edge.tovani.test").arg(i)));
    }
    backend.script(kSub, routeAnswer(pool[0], pool, QStringLiteral("diag_window_0123456789ab")));
    auto& model = modelWith(session);
    for (const QString& link : pool) {
        tunnel->deadConfigs.append(configOf(link));
    }

    ASSERT_TRUE(run(model.connect()));
    const Millis endedAt = clock.now();
    settle();

    // A candidate every 2 s: the eighth starts before the window closes, no ninth.
    EXPECT_EQ(model.alert(), AppAlert::connectFailed(false));
    // The start covers pool[0] and seven reloads cover pool[1] to pool[7], eight candidates in
    // all; pool[8] and pool[9] are left untried.
    EXPECT_EQ(tunnel->count("reload"), 7);
    EXPECT_EQ(tunnel->config, configOf(pool[7]));
    EXPECT_EQ(tunnel->count("stop"), 1);
    const auto up = firstStatus(VpnStatus::connected);
    ASSERT_TRUE(up);
    // The window limits when a candidate may begin, not when it must finish. The eighth is let run
    // to its end, so the connect takes about 8 × 2 s = 16 s and not 15 s.
    EXPECT_GE(endedAt - *up, 16000ms);
    EXPECT_LE(endedAt - *up, 16500ms);
    // Only the first four places are reported.
    EXPECT_EQ(outcomes(),
              (QList<std::pair<qint64, bool>>{{0, false}, {1, false}, {2, false}, {3, false}}));
}

TEST_F(ConnectFlowTest, AllXhttpCandidatesFailingAsksForARouteAvoidingXhttp) {
    const Session session = signIn();
    const QStringList links = devLinks(session);
    const QString xhttp1 = links[2];
    const QString xhttp2 = onHost(xhttp1, QStringLiteral("de2.edge.tovani.test"));
    // A first base that gives the XHTTP route, then fails with 503: only a
    // request that fails over reaches the development backend behind it.
    tovani::dev::DevBackend first{clock};
    ASSERT_TRUE(first.listen());
    // The enqueued answer serves the first request only; the scripted 503 stands for the requests
    // after it.
    first.enqueue(kSub, routeAnswer(xhttp1, {xhttp1, xhttp2}));
    first.script(kSub, Answer::empty(503));
    // Replaced before modelWith, so that the model asks the first base and fails over to the
    // development backend.
    api =
        std::make_unique<CountingAPIClient>(QList<QUrl>{first.baseUrl(), backend.baseUrl()}, clock);
    auto& model = modelWith(session);
    tunnel->deadConfigs = {configOf(xhttp1), configOf(xhttp2)};
    builds.clear();

    ASSERT_TRUE(run(model.connect()));
    settle();
    // Checked here because configOf is used again further down and would build a link of its own.
    expectEachBuiltOnce();

    const auto asked = first.requests(kSub);
    // The first base sees both route requests, the second of which it refuses. The development
    // backend sees just that second one, with the same avoid values, so failing over must not drop
    // them.
    ASSERT_EQ(asked.size(), 2);
    EXPECT_FALSE(asked[0].queryItem(u"avoid"));
    EXPECT_FALSE(asked[0].queryItem(u"avoid_transport"));
    EXPECT_EQ(asked[1].queryItem(u"avoid"), kFirstHost);
    EXPECT_EQ(asked[1].queryItem(u"avoid_transport"), QStringLiteral("xhttp"));
    const auto answered = backend.requests(kSub);
    ASSERT_EQ(answered.size(), 1);
    EXPECT_EQ(answered[0].queryItem(u"avoid"), kFirstHost);
    EXPECT_EQ(answered[0].queryItem(u"avoid_transport"), QStringLiteral("xhttp"));

    // The backend's only link left is Reality on the second host.
    EXPECT_EQ(model.phase(), Phase::connected);
    EXPECT_EQ(model.alert(), std::nullopt);
    // The tunnel is stopped and started anew for the second route, while a change of candidate
    // within one route is a reload.
    EXPECT_EQ(tunnel->calls,
              (QStringList{"start", "reload", "stop", "start", "setFallbacks", "setOnDemand"}));
    EXPECT_EQ(tunnel->config, configOf(links[1]));
    EXPECT_EQ(tunnel->onDemand, true);
    ASSERT_TRUE(storage.session);
    EXPECT_EQ(storage.session->configLink, links[1]);
    // The second answer replaces the stored candidates as a whole; the two failed XHTTP links must
    // not come back as fallbacks.
    EXPECT_EQ(storage.session->configCandidates, QStringList{links[1]});
    // The failure of the first route stays out of analytics: the user pressed once and gets one
    // vpn_connect event.
    EXPECT_EQ(analytics->events, QList<Event>{connected(false)});
    // Neither the policy-less XHTTP route nor the links of the reconnect are reported.
    EXPECT_TRUE(backend.requests(QStringLiteral("/api/route/outcome")).isEmpty());
    EXPECT_TRUE(first.requests(QStringLiteral("/api/route/outcome")).isEmpty());
}

// What the backend does, how old the saved route is by then, and whether the connect should
// succeed over that route or end in an alert.
struct SavedRouteCase {
    std::string name;
    // Nothing: the backend's port refuses the connection.
    std::optional<Answer> answer;
    // How far the clock is advanced between storing the session and pressing connect.
    Millis routeAge;
    // Nothing: the connect goes over the saved route.
    std::optional<AppAlert> alert;
};

void PrintTo(const SavedRouteCase& c, std::ostream* out) {
    *out << c.name;
}

class SavedRouteTest : public ConnectFlowTest,
                       public ::testing::WithParamInterface<SavedRouteCase> {};

TEST_P(SavedRouteTest, UnansweredOrOverloadedBackendFallsBackToAFreshSavedRoute) {
    const SavedRouteCase& c = GetParam();
    const Session session = routedSession();
    clock.advance(c.routeAge);
    if (c.answer) {
        backend.script(kSub, *c.answer);
    } else {
        // Listening without a port lets the system choose a free one. Closing the server again
        // leaves a port number on which a connection is refused, unlike closeConnection, where the
        // backend accepts the request first.
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        api = std::make_unique<CountingAPIClient>(
            QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port))}, clock);
    }
    auto& model = modelWith(session);
    // Taken after the clock was advanced and before the connect, the moment at which the model
    // notes the time.
    const Session stored = notedNow(session);

    ASSERT_TRUE(run(model.connect()));
    settle();

    // The refused port is not the backend's, so its count stays zero there; in the other cases at
    // least one request must have reached it.
    EXPECT_EQ(requestCount(kSub) > 0, c.answer.has_value());
    EXPECT_FALSE(model.connecting());
    // Apart from the noted time the session is unchanged, including when the route was received.
    // If a connect over the saved route renewed that time, repeated use would keep an old route
    // fresh for ever.
    EXPECT_EQ(storage.session, stored);
    EXPECT_TRUE(backend.requests(QStringLiteral("/api/route/outcome")).isEmpty());
    if (c.alert) {
        EXPECT_EQ(model.phase(), Phase::disconnected);
        // The alert's flag depends on whether an answer came: true for a closed or refused
        // connection, false when the backend answered with a status.
        EXPECT_EQ(model.alert(), c.alert);
        EXPECT_EQ(analytics->events, QList<Event>{failed(c.alert->id())});
        EXPECT_TRUE(tunnel->calls.isEmpty());
        EXPECT_FALSE(model.usingSavedRoute());
    } else {
        EXPECT_EQ(model.phase(), Phase::connected);
        EXPECT_EQ(model.alert(), std::nullopt);
        EXPECT_TRUE(model.usingSavedRoute());
        EXPECT_EQ(analytics->events,
                  (QList<Event>{connected(true), {"connected_with_last_good_config", {}}}));
        EXPECT_EQ(tunnel->calls, (QStringList{"start", "setFallbacks", "setOnDemand"}));
        EXPECT_EQ(tunnel->config, configOf(*session.configLink));
    }
}

// The two sides of the age limit: a route 23:59:59 old still serves, one exactly 24 h old does
// not.
const Millis kFresh = 24h - 1s;
const Millis kDayOld = 24h;

// In the case that turns a day old, the request goes out at 24 h − 5 s and the answer takes 6 s,
// so the route is 24 h + 1 s old when it is judged. A 404 is an answer about the route itself and
// does not fall back, even to a route one hour old.
INSTANTIATE_TEST_SUITE_P(
    Answers, SavedRouteTest,
    ::testing::Values(
        SavedRouteCase{"ClosedConnectionFreshRoute", Answer::closeConnection(), 1h, std::nullopt},
        SavedRouteCase{"ClosedConnectionDayOldRoute", Answer::closeConnection(), kDayOld,
                       AppAlert::connectFailed(true)},
        SavedRouteCase{"RefusedPortFreshRoute", std::nullopt, 1h, std::nullopt},
        SavedRouteCase{"RefusedPortDayOldRoute", std::nullopt, kDayOld,
                       AppAlert::connectFailed(true)},
        SavedRouteCase{"TooManyRequestsFreshRoute", Answer::empty(429), 1h, std::nullopt},
        SavedRouteCase{"TooManyRequestsDayOldRoute", Answer::empty(429), kDayOld,
                       AppAlert::connectFailed(false)},
        SavedRouteCase{"UnavailableRouteJustUnderADay", Answer::empty(503), kFresh, std::nullopt},
        SavedRouteCase{"UnavailableDayOldRoute", Answer::empty(503), kDayOld,
                       AppAlert::connectFailed(false)},
        // The route's age counts when the answer arrives, not when it was asked for.
        SavedRouteCase{"UnavailableWhileTheRouteTurnsADayOld", Answer::empty(503).after(6s),
                       24h - 5s, AppAlert::connectFailed(false)},
        SavedRouteCase{"NotFoundIgnoresTheSavedRoute", Answer::empty(404), 1h,
                       AppAlert::connectFailed(false)}),
    caseName<SavedRouteCase>);

TEST_F(ConnectFlowTest, BackingOffWithAFreshSavedRouteAsksNothing) {
    const Session session = routedSession();
    const QStringList links = devLinks(session);
    backend.script(kSub, Answer::empty(503, {{"Retry-After", "120"}}));
    auto& model = modelWith(session);
    // The first link stays dead for the whole test, so the second connect would need a reload if
    // it began there again.
    tunnel->deadConfigs = {configOf(links[0])};

    // The 503 sends this connect over the saved route, whose candidates are the session's.
    ASSERT_TRUE(run(model.connect()));
    EXPECT_EQ(model.phase(), Phase::connected);
    EXPECT_EQ(tunnel->calls, (QStringList{"start", "reload", "setFallbacks", "setOnDemand"}));
    ASSERT_TRUE(storage.session);
    EXPECT_EQ(storage.session->configLink, links[1]);
    // Connect is ignored while connected, so the tunnel has to go down before the second attempt.
    ASSERT_TRUE(run(model.disconnect()));
    ASSERT_TRUE(model.backoff().isBackingOff(clock.date()));
    const auto backoff = model.backoff();
    analytics->events.clear();
    tunnel->calls.clear();

    ASSERT_TRUE(run(model.connect()));
    settle();

    // Still the one request from the first connect. An unchanged failure count and deadline show
    // that the second connect did not prolong the wait either.
    EXPECT_EQ(requestCount(kSub), 1);
    EXPECT_EQ(model.backoff().failures, backoff.failures);
    EXPECT_EQ(model.backoff().until, backoff.until);
    EXPECT_EQ(model.phase(), Phase::connected);
    EXPECT_TRUE(model.usingSavedRoute());
    EXPECT_EQ(analytics->events,
              (QList<Event>{connected(true), {"connected_with_last_good_config", {}}}));
    // No reload this time: the first connect stored links[1] as the primary link, and the second
    // starts with it directly.
    EXPECT_EQ(tunnel->calls, (QStringList{"start", "setFallbacks", "setOnDemand"}));
    EXPECT_EQ(tunnel->config, configOf(links[1]));
    EXPECT_TRUE(backend.requests(QStringLiteral("/api/route/outcome")).isEmpty());
}

// Waiting is only worthwhile when there is something else to connect with. Without a saved route
// the press would fail for the whole 120 s, so the model asks in spite of the backoff.
TEST_F(ConnectFlowTest, BackingOffWithoutASavedRouteStillAsks) {
    auto& model = modelWith(signIn());
    backend.script(kSub, Answer::empty(503, {{"Retry-After", "120"}}));
    ASSERT_TRUE(run(model.connect()));
    EXPECT_EQ(model.alert(), AppAlert::connectFailed(false));
    ASSERT_TRUE(model.backoff().isBackingOff(clock.date()));
    // Brings back the backend's normal route answer for the second request.
    backend.clearScripts();

    ASSERT_TRUE(run(model.connect()));

    EXPECT_EQ(requestCount(kSub), 2);
    EXPECT_EQ(model.phase(), Phase::connected);
    EXPECT_FALSE(model.usingSavedRoute());
    // An answered request ends the backoff at once, without waiting for the rest of the 120 s.
    EXPECT_FALSE(model.backoff().isBackingOff(clock.date()));
    EXPECT_EQ(analytics->events, (QList<Event>{failed("connect-false"), connected(false)}));
}

struct EarlyAnswerCase {
    std::string name;
    Answer answer;
    AppAlert alert;
    // What the stored session says about the device afterwards.
    bool deviceBlocked;
    // The limit from a 409 is stored if the answer names one. Otherwise the 5 the test sets
    // beforehand stays.
    qint64 deviceLimit;
};

void PrintTo(const EarlyAnswerCase& c, std::ostream* out) {
    *out << c.name;
}

class EarlyAnswerTest : public ConnectFlowTest,
                        public ::testing::WithParamInterface<EarlyAnswerCase> {};

TEST_P(EarlyAnswerTest, AnswerEndsTheConnectBeforeTheTunnel) {
    const EarlyAnswerCase& c = GetParam();
    // The session has a saved route, yet none of these answers may lead to it: the empty tunnel
    // calls below show that.
    Session session = routedSession();
    session.deviceLimit = 5;
    backend.script(kSub, c.answer);
    auto& model = modelWith(session);
    // The complete expected session. Comparing it as a whole shows that a failed answer changes
    // nothing except the noted time and the two device fields.
    Session expected = notedNow(session);
    expected.deviceBlocked = c.deviceBlocked;
    expected.deviceLimit = c.deviceLimit;

    ASSERT_TRUE(run(model.connect()));

    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_FALSE(model.connecting());
    EXPECT_EQ(model.alert(), c.alert);
    EXPECT_EQ(analytics->events, QList<Event>{failed(c.alert.id())});
    EXPECT_TRUE(tunnel->calls.isEmpty());
    EXPECT_EQ(requestCount(kSub), 1);
    EXPECT_EQ(storage.session, expected);
    EXPECT_EQ(model.session(), expected);

    if (c.deviceBlocked) {
        // A blocked device is refused at once on the next connect, without asking.
        const int saves = storage.saves;
        ASSERT_TRUE(run(model.connect()));
        EXPECT_EQ(model.alert(), c.alert);
        EXPECT_EQ(requestCount(kSub), 1);
        EXPECT_EQ(storage.saves, saves);
        EXPECT_EQ(analytics->events, (QList<Event>{failed("devices"), failed("devices")}));
        // One window request for each refused connect, so the user sees the alert again although
        // it is the same one.
        EXPECT_EQ(model.windowRequest(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EarlyAnswerTest,
    ::testing::Values(
        // The answer's limit is not merged either.
        EarlyAnswerCase{"OkWithoutLinks",
                        Answer::json(200, {{"configs", QJsonArray{}}, {"limit", 7}}),
                        AppAlert::connectFailed(false), false, 5},
        EarlyAnswerCase{"OtherStatus", Answer::json(400, {{"error", "invalid_request"}}),
                        AppAlert::connectFailed(false), false, 5},
        EarlyAnswerCase{"DeviceLimitWithLimit",
                        Answer::json(409, {{"error", "device_limit"}, {"limit", 3}}),
                        AppAlert::deviceLimit(3), true, 3},
        EarlyAnswerCase{"DeviceLimitWithoutLimit", Answer::json(409, {{"error", "device_limit"}}),
                        AppAlert::deviceLimit(5), true, 5}),
    caseName<EarlyAnswerCase>);

TEST_F(ConnectFlowTest, ExpiredSessionResetsTheAccount) {
    Session session = routedSession();
    // The backend does not know this token and refuses the route request.
    session.token = QStringLiteral("revoked-token");
    auto& model = modelWith(session);

    ASSERT_TRUE(run(model.connect()));

    EXPECT_EQ(requestCount(kSub), 1);
    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_FALSE(model.connecting());
    EXPECT_EQ(model.alert(), AppAlert::sessionExpired());
    EXPECT_FALSE(model.isSignedIn());
    EXPECT_EQ(storage.session, std::nullopt);
    EXPECT_EQ(storage.clears, 1);
    // Signing out removes the VPN configuration from the system. Unlike other failed connects this
    // one sends no vpn_connect_failed event.
    EXPECT_EQ(tunnel->calls, QStringList{"remove"});
    EXPECT_TRUE(analytics->events.isEmpty());
}

// The defaults describe a tunnel that works, so a case names only what goes wrong. Designated
// initializers have to follow the order of declaration; a new field must be placed with that in
// mind.
struct TunnelFailureCase {
    std::string name;
    bool managerInstalled = true;
    bool prepareResult = true;
    // The backend's primary link cannot be turned into a configuration.
    bool unbuildablePrimary = false;
    // The error the tunnel's start reports; its text is shown unchanged in the alert.
    std::optional<TunnelStartError> startError = std::nullopt;
    bool neverConnects = false;
    // Nothing: the builder's description of the primary link.
    std::optional<AppAlert> alert = std::nullopt;
    QStringList calls = {};
    // Bounds on the time from pressing connect to the alert. By default it has to come within half
    // a second.
    Millis minTime{0};
    Millis maxTime{500};
};

void PrintTo(const TunnelFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class TunnelFailureTest : public ConnectFlowTest,
                          public ::testing::WithParamInterface<TunnelFailureCase> {};

TEST_P(TunnelFailureTest, FailureAroundTheTunnelStartRaisesOneAlert) {
    const TunnelFailureCase& c = GetParam();
    const Session session = signIn();
    const QStringList links = devLinks(session);
    if (c.unbuildablePrimary) {
        // The second candidate would build, but the connect does not move on to it: an unbuildable
        // primary link ends the attempt before the tunnel is started.
        backend.script(kSub, routeAnswer(kBadLink, {kBadLink, links[0]}));
    }
    tunnel->managerInstalled = c.managerInstalled;
    tunnel->prepareResult = c.prepareResult;
    tunnel->startError = c.startError;
    if (c.neverConnects) {
        tunnel->connectDelay.reset();
    }
    auto& model = modelWith(session);
    // An empty message stands in until the builder's own text replaces it below.
    AppAlert alert = c.alert.value_or(AppAlert::message({}));
    if (!c.alert) {
        // The expected text comes from the builder's exception, so rewording that message does not
        // break the test. A link that unexpectedly builds fails it.
        try {
            model.makeConfig(kBadLink);
            FAIL() << "the link builds";
        } catch (const tovani::kit::XrayConfigError& error) {
            alert = AppAlert::message(error.description());
        }
    }
    const Millis startedAt = clock.now();
    int alertsRaised = 0;
    Millis alertAt{0};
    // Counts raised alerts through the window request, which goes up each time, and notes the
    // clock to check the bounds.
    QObject::connect(&model, &AppCoreModel::windowRequestChanged, [&] {
        ++alertsRaised;
        alertAt = clock.now();
    });

    ASSERT_TRUE(run(model.connect()));

    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_FALSE(model.connecting());
    EXPECT_EQ(model.alert(), alert);
    EXPECT_EQ(alertsRaised, 1);
    EXPECT_GE(alertAt - startedAt, c.minTime);
    EXPECT_LE(alertAt - startedAt, c.maxTime);
    EXPECT_EQ(tunnel->calls, c.calls);
    EXPECT_EQ(analytics->events, QList<Event>{failed(alert.id())});
}

// A refused permission ends after "prepare" with nothing to stop; the other failures call stop
// even if start was never reached. NeverConnected is given up 15 s after the press, with half a
// second of room.
INSTANTIATE_TEST_SUITE_P(
    Failures, TunnelFailureTest,
    ::testing::Values(
        TunnelFailureCase{.name = "PermissionRefused",
                          .managerInstalled = false,
                          .prepareResult = false,
                          .alert = AppAlert::vpnPermission(),
                          .calls = {"prepare"}},
        TunnelFailureCase{
            .name = "PrimaryLinkDoesNotBuild", .unbuildablePrimary = true, .calls = {"stop"}},
        TunnelFailureCase{.name = "StartRefused",
                          .startError = TunnelError::start("The system refused the tunnel."),
                          .alert = AppAlert::message("The system refused the tunnel."),
                          .calls = {"start", "stop"}},
        TunnelFailureCase{.name = "NeverConnected",
                          .neverConnects = true,
                          .alert = AppAlert::connectFailed(false),
                          .calls = {"start", "stop"},
                          .minTime = 15s,
                          .maxTime = 15500ms}),
    caseName<TunnelFailureCase>);

// The point at which the disconnect catches the connect. Each value has its own setup and its own
// sign of having been reached in the test's switch.
enum class Stage { backendAnswer, approval, tunnelConnected, probe, probeSucceeding };

struct InterruptCase {
    std::string name;
    Stage stage;
    // One stop is expected if the tunnel had not been started when the disconnect came, two if it
    // had.
    int stops;
    int starts;
};

void PrintTo(const InterruptCase& c, std::ostream* out) {
    *out << c.name;
}

class InterruptTest : public ConnectFlowTest,
                      public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptTest, DisconnectEndsTheConnectSilently) {
    const InterruptCase& c = GetParam();
    const Session session = routedSession();
    // Tells that the connect has come to the chosen stage; set together with the script or delay
    // that holds it there.
    std::function<bool()> reached;
    switch (c.stage) {
    case Stage::backendAnswer:
        backend.script(kSub, routeAnswer(devLinks(session)[0], devLinks(session)).after(5s));
        reached = [this] {
            return requestCount(kSub) == 1;
        };
        break;
    case Stage::approval:
        // The user takes half a minute to approve the VPN configuration.
        tunnel->managerInstalled = false;
        tunnel->prepareDelay = 30s;
        reached = [this] {
            return tunnel->count("prepare") == 1;
        };
        break;
    case Stage::tunnelConnected:
        // Without a delay the fake tunnel never gets to connected, so the connect stays waiting
        // after its start.
        tunnel->connectDelay.reset();
        reached = [this] {
            return tunnel->count("start") == 1;
        };
        break;
    case Stage::probe:
        backend.script(kCheck, Answer::hang());
        reached = [this] {
            return requestCount(kCheck) == 1;
        };
        break;
    case Stage::probeSucceeding:
        // The route works, but its probe answers only after the disconnect.
        backend.script(kCheck, Answer::empty(204).after(1s));
        reached = [this] {
            return requestCount(kCheck) == 1;
        };
        break;
    }
    auto& model = modelWith(session);

    const auto connecting = start(model.connect());
    // Waits for the stage to begin, not to end: for the approval that is the call to prepare,
    // whose answer takes 30 s.
    ASSERT_TRUE(runUntil(reached, 30s));
    // If the connect had already ended, the disconnect would interrupt nothing and the test would
    // prove nothing.
    ASSERT_FALSE(*connecting);
    const auto disconnecting = start(model.disconnect());
    // The limit leaves room for the 30 s approval, which may have to run out before the stale
    // connect returns.
    ASSERT_TRUE(runUntil([&] { return *connecting && *disconnecting; }, 60s));
    settle();

    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_FALSE(model.connecting());
    EXPECT_EQ(model.alert(), std::nullopt);
    // The interrupted connect reports neither success nor failure, not even when its probe
    // succeeds later. The disconnect is the only event.
    EXPECT_EQ(analytics->events, (QList<Event>{{"vpn_disconnect", {}}}));
    EXPECT_EQ(tunnel->count("stop"), c.stops);
    EXPECT_EQ(tunnel->count("setFallbacks"), 0);
    EXPECT_EQ(requestCount(kSub), 1);
    if (c.stage == Stage::backendAnswer) {
        // The late answer is dropped unrecorded.
        EXPECT_EQ(model.backoff().lastAnswerAt, std::nullopt);
    }
    // An approval or a route that arrives after the disconnect must not start the tunnel, hence no
    // start in the first two cases.
    EXPECT_EQ(tunnel->count("start"), c.starts);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, InterruptTest,
    ::testing::Values(InterruptCase{"WaitingForTheBackend", Stage::backendAnswer, 1, 0},
                      InterruptCase{"WaitingForApproval", Stage::approval, 1, 0},
                      InterruptCase{"WaitingForConnected", Stage::tunnelConnected, 2, 1},
                      InterruptCase{"Probing", Stage::probe, 2, 1},
                      InterruptCase{"ProbeSucceedingAfterwards", Stage::probeSucceeding, 2, 1}),
    caseName<InterruptCase>);

TEST_F(ConnectFlowTest, DisconnectFromASilentProviderEndsWithinSixSeconds) {
    auto& model = modelWith(routedSession());
    ASSERT_TRUE(run(model.connect()));
    ASSERT_EQ(model.phase(), Phase::connected);
    // From here on the tunnel never reports that it is down, so only the model's own time limit
    // can end the disconnect.
    tunnel->stopDelay.reset();
    const Millis startedAt = clock.now();

    ASSERT_TRUE(run(model.disconnect()));

    EXPECT_GE(clock.now() - startedAt, 6s);
    EXPECT_LE(clock.now() - startedAt, 6200ms);
    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_EQ(model.connectedAt(), std::nullopt);
    EXPECT_EQ(analytics->names(), (QStringList{"vpn_connect", "vpn_disconnect"}));
}

// The button: a connect from disconnected, a disconnect from connecting or
// connected, nothing while disconnecting.
TEST_F(ConnectFlowTest, ToggleDispatchesOnThePhase) {
    enum class Action { connect, disconnect, nothing };
    struct Case {
        const char* name;
        Phase phase;
        Action action;
    };
    const std::vector<Case> cases{
        {"disconnected", Phase::disconnected, Action::connect},
        {"connecting", Phase::connecting, Action::disconnect},
        {"connected", Phase::connected, Action::disconnect},
        {"disconnecting", Phase::disconnecting, Action::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake tunnel for each row keeps the calls and altered delays of the last one out of
        // this one.
        tunnel = std::make_shared<tovani::app_core::testing::FakeAppTunnel>(clock);
        backend.clearScripts();
        auto& model = modelWith(routedSession());
        switch (c.phase) {
        case Phase::disconnected:
            break;
        case Phase::connecting:
            backend.script(kSub, Answer::json(500, {}).after(5s));
            // Left running on purpose: the row needs a model in the middle of connecting. The
            // drain at the end of the loop lets it finish.
            start(model.connect());
            break;
        case Phase::connected:
            ASSERT_TRUE(run(model.connect()));
            break;
        case Phase::disconnecting:
            ASSERT_TRUE(run(model.connect()));
            tunnel->stopDelay.reset();
            start(model.disconnect());
            break;
        }
        ASSERT_EQ(model.phase(), c.phase);
        const qint64 intent = model.intent();
        const bool connecting = model.connecting();
        // Analytics events add up over the rows, so the check below compares with the count from
        // before the toggle.
        const auto disconnects = analytics->names().count("vpn_disconnect");

        // The checks that follow read the state right after the press, before time has passed. The
        // button has to show its effect at once.
        const auto toggled = start(model.toggleConnection());

        switch (c.action) {
        case Action::connect:
            EXPECT_EQ(model.intent(), intent + 1);
            EXPECT_TRUE(model.connecting());
            EXPECT_EQ(model.phase(), Phase::connecting);
            break;
        case Action::disconnect:
            EXPECT_EQ(model.intent(), intent + 1);
            // Whether the phase is already disconnected or still disconnecting depends on the row,
            // so only the two phases it must have left are ruled out.
            EXPECT_NE(model.phase(), Phase::connected);
            EXPECT_NE(model.phase(), Phase::connecting);
            drain(60s);
            EXPECT_EQ(analytics->names().count("vpn_disconnect"), disconnects + 1);
            break;
        case Action::nothing:
            EXPECT_TRUE(*toggled);
            EXPECT_EQ(model.intent(), intent);
            EXPECT_EQ(model.connecting(), connecting);
            EXPECT_EQ(model.phase(), Phase::disconnecting);
            break;
        }
        // Lets the operations of this row end before the next one replaces the tunnel and the
        // model.
        drain(60s);
        model.setAlert(std::nullopt);
    }
}

TEST_F(ConnectFlowTest, ConnectIsIgnoredWhileAnotherRunsConnectedOrDisconnecting) {
    const Session session = routedSession();
    // Three seconds keep the first connect waiting long enough to press connect a second time.
    backend.script(kSub, routeAnswer(devLinks(session)[0], devLinks(session)).after(3s));
    auto& model = modelWith(session);

    const auto first = start(model.connect());
    ASSERT_TRUE(runUntil([&] { return requestCount(kSub) == 1; }, 10s));
    ASSERT_TRUE(model.connecting());
    {
        SCOPED_TRACE("while connecting");
        expectConnectIgnored();
    }
    ASSERT_TRUE(runUntil([&] { return *first; }, 60s));
    ASSERT_EQ(model.phase(), Phase::connected);
    {
        SCOPED_TRACE("while connected");
        expectConnectIgnored();
    }
    // The stop is never confirmed, which holds the model in disconnecting while connect is tried
    // again.
    tunnel->stopDelay.reset();
    const auto disconnecting = start(model.disconnect());
    ASSERT_EQ(model.phase(), Phase::disconnecting);
    {
        SCOPED_TRACE("while disconnecting");
        expectConnectIgnored();
    }
    // The disconnect gives up after about 6 s, as the test of the silent provider shows, so 10 s
    // are enough.
    ASSERT_TRUE(runUntil([&] { return *disconnecting; }, 10s));
    EXPECT_EQ(analytics->names(), (QStringList{"vpn_connect", "vpn_disconnect"}));
    EXPECT_EQ(requestCount(kSub), 1);
}

// A Disconnect pressed while the connect's last steps wait: the run is no
// longer current, so nothing it does afterwards turns the always-on rule on.
TEST_F(ConnectFlowTest, ADisconnectDuringTheLastStepsLeavesTheRuleAlone) {
    struct Case {
        const char* name;
        // The primary link's engine does not run: the second link is stored first.
        bool primaryDead;
    };
    const std::vector<Case> cases{
        {"the primary link carried data", false},
        {"the second link carried data and is stored", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const Session session = routedSession();
        settings->setAlwaysOn(true);
        auto& model = modelWith(session);
        tunnel->deadConfigs =
            row.primaryDead ? QStringList{configOf(devLinks(session)[0])} : QStringList{};
        // Holds the connect in the step after a link was accepted and before the on-demand rule is
        // written, the gap in which the disconnect is pressed.
        tunnel->setFallbacksDelay = 3s;
        // Forgets earlier writes, so that a true found below was written during this row.
        tunnel->onDemandWrites.clear();

        const auto connected = start(model.connect());
        ASSERT_TRUE(runUntil([&] { return tunnel->count(QStringLiteral("setFallbacks")) == 1; }));
        const auto pressedAt = tunnel->calls.size();
        const auto disconnected = start(model.disconnect());
        ASSERT_TRUE(runUntil([&] { return *connected && *disconnected; }));

        // Writes of false are fine, as a stop may make them; a true would let the system bring the
        // tunnel back after the user ended it. The message lists the calls made since the press.
        EXPECT_FALSE(tunnel->onDemandWrites.contains(true))
            << tunnel->calls.mid(pressedAt).join(u", ").toStdString();
        EXPECT_EQ(model.phase(), Phase::disconnected);
        EXPECT_EQ(model.alert(), std::nullopt);
        // Gives the stale connect time for a late write before the rule is checked once more.
        settle();
        EXPECT_FALSE(tunnel->onDemandWrites.contains(true));
    }
}

TEST_F(ConnectFlowTest, ConnectIsIgnoredWhileSignedOut) {
    modelWith(std::nullopt);
    expectConnectIgnored();
    EXPECT_EQ(model->phase(), Phase::disconnected);
    EXPECT_EQ(model->alert(), std::nullopt);
}

} // namespace

namespace {

// The model on the tunnel controller over the VPN service stand-in, whose
// provider takes ten seconds to go down once asked to stop.
class SlowStopTest : public ConnectFlowTest {
protected:
    void SetUp() override {
        ConnectFlowTest::SetUp();
        // Puts the controller over the fake VPN system in the place of the fake tunnel. From here
        // on a test steers the tunnel through the connection's replies and status.
        connection = useControllerOver(vpnSystem, keychain);
        connection->setStopScript({{10s, VpnStatus::disconnected}});
    }

    // A bootstrapped model whose phase changes and alerts are traced in order.
    AppCoreModel& tracedModel() {
        // Has to be stored before bootstrap, which is where the model takes up the session and the
        // state of a tunnel already running.
        storage.session = routedSession();
        AppCoreModel& created = makeModel();
        EXPECT_TRUE(run(created.bootstrap()));
        // Connected after bootstrap, so the trace leaves out the phases shown while the app
        // starts.
        QObject::connect(&created, &AppCoreModel::phaseChanged,
                         [this, &created] { trace.append(created.phase()); });
        QObject::connect(&created, &AppCoreModel::alertChanged, [this, &created] {
            // Clearing an alert also signals a change; only a raised one is marked in the trace.
            if (created.alert()) {
                trace.append(std::nullopt);
            }
        });
        return created;
    }

    // The phases shown after the first alert.
    QList<Phase> phasesAfterAlert() const {
        // Gives -1 without an alert, and the result is then empty, just as for a correct trace. A
        // test therefore has to assert the alert first. For example [connecting, disconnected,
        // alert] gives an empty list, and [connecting, alert, connected] gives [connected].
        const auto alert = trace.indexOf(std::nullopt);
        QList<Phase> phases;
        for (qsizetype i = alert + 1; alert >= 0 && i < trace.size(); ++i) {
            if (trace[i]) {
                phases.append(*trace[i]);
            }
        }
        return phases;
    }

    tovani::platform::FakeVpnSystem vpnSystem{clock};
    tovani::platform::MemoryKeychain keychain;
    tovani::platform::FakeVpnConnection* connection = nullptr;
    // Phases in the order shown; nothing where an alert came up.
    QList<std::optional<Phase>> trace;
};

// The alert that ends a connect is its last word: the phase never goes back to
// connected after it, though the provider still runs for ten seconds.
TEST_F(SlowStopTest, ThePhaseNeverShowsConnectedAfterTheConnectsAlert) {
    // The provider reports that no engine runs, so each candidate fails and the connect ends in an
    // alert.
    connection->setReply(QStringLiteral("isRunning"),
                         FakeVpnConnection::Reply::json({{"running", false}}));
    auto& model = tracedModel();

    ASSERT_TRUE(run(model.connect()));
    ASSERT_EQ(model.alert(), AppAlert::connectFailed(false));
    // The system is still taking the tunnel down when the alert is up. This is the stretch in
    // which a status read by poll could bring connected back.
    EXPECT_EQ(model.tunnel().status(), VpnStatus::disconnecting);
    // Polls at 0, 2, 4, 6, 8 and 10 s after the alert and ends at 12 s, so the polling spans the
    // whole 10 s stop.
    for (int tick = 0; tick < 6; ++tick) {
        ASSERT_TRUE(run(model.poll()));
        clock.advance(2s);
    }
    settle();

    // Shows that the trace did record the connect, so the empty list below is not due to a missing
    // signal.
    EXPECT_TRUE(trace.contains(std::optional<Phase>(Phase::connecting)));
    // Nothing at all may follow the alert, not even disconnected: that phase has to be shown
    // before the alert comes up.
    EXPECT_EQ(phasesAfterAlert(), QList<Phase>{});
    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_EQ(model.tunnel().status(), VpnStatus::disconnected);
}

TEST_F(SlowStopTest, ThePhaseNeverShowsConnectedAfterADeviceLimitWhileConnected) {
    // The app starts while the tunnel runs.
    connection->simulateStatus(VpnStatus::connected);
    auto& model = tracedModel();
    ASSERT_EQ(model.phase(), Phase::connected);
    backend.script(kSub, Answer::json(409, {{"error", "device_limit"}, {"limit", 3}}));

    // The limit arrives through a sync, not a connect, and has to end a running tunnel with the
    // same guarantee about the phase.
    ASSERT_TRUE(run(model.sync(true)));
    ASSERT_EQ(model.alert(), AppAlert::deviceLimit(3));
    for (int tick = 0; tick < 6; ++tick) {
        ASSERT_TRUE(run(model.poll()));
        clock.advance(2s);
    }
    settle();

    EXPECT_EQ(phasesAfterAlert(), QList<Phase>{});
    EXPECT_EQ(model.phase(), Phase::disconnected);
    EXPECT_EQ(model.tunnel().status(), VpnStatus::disconnected);
}

} // namespace

namespace {

// A Disconnect pressed while the provider takes the accepted link's
// fallbacks: the stop turns the installed rule off, and nothing the stale
// connect does afterwards turns it on again.
TEST_F(SlowStopTest, ADisconnectWhileTheFallbacksGoInLeavesTheRuleOff) {
    connection->setReply(QStringLiteral("setFallback"), FakeVpnConnection::Reply::json({}, 3s));
    auto& model = tracedModel();
    model.settings().setAlwaysOn(true);

    const auto connected = start(model.connect());
    // Once the message has gone out, the connect waits 3 s for the reply, and the disconnect falls
    // into that wait.
    ASSERT_TRUE(runUntil(
        [&] { return connection->messageActions().contains(QStringLiteral("setFallback")); }));
    // Marks the place in the list of saved configurations, so that only those written after the
    // press are examined.
    const auto pressedAt = vpnSystem.saved().size();
    const auto disconnected = start(model.disconnect());
    ASSERT_TRUE(runUntil([&] { return *connected && *disconnected; }));
    // Covers the 3 s reply and the 10 s stop, so that a late save by the stale connect would be in
    // the list too.
    drain(20s);

    const auto afterPress = vpnSystem.saved().mid(pressedAt);
    // The loop below would pass on an empty list; the disconnect has to have saved the
    // configuration at least once.
    ASSERT_FALSE(afterPress.isEmpty()) << "the stop turned the rule off";
    for (const auto& configuration : afterPress) {
        // Checked on each save and not just the last: a rule switched on for a moment could
        // already restart the tunnel.
        EXPECT_FALSE(configuration.onDemandEnabled);
        EXPECT_TRUE(configuration.onDemandRules.isEmpty());
    }
    EXPECT_EQ(model.phase(), Phase::disconnected);
}

} // namespace
