#include <gtest/gtest.h>

#include <QJsonObject>

#include <algorithm>
#include <limits>
#include <vector>

#include "app-core/tests/core_model_harness.h"
#include "dev/answer.h"
#include "dev/route_links.h"
#include "kit/route/xray_config_builder.h"

using namespace std::chrono_literals;
using tovani::app_core::AppCoreModel;
using tovani::app_core::AppSettings;
using tovani::app_core::Phase;
using tovani::app_core::TrafficBytes;
using tovani::app_core::testing::CoreModelTest;
using tovani::dev::Answer;
using tovani::kit::GeoInfo;
using tovani::kit::Session;
using tovani::platform::Millis;
using tovani::platform::VpnStatus;

namespace {

// The ceiling at which the byte totals must stop instead of wrapping to a negative number.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
const QString kGeoPath = QStringLiteral("/api/geo");

// A successful location answer in which only the address varies, since the tests tell locations
// apart by it.
Answer geoAnswer(const QString& ip) {
    return Answer::json(200, {{"success", true},
                              {"ip", ip},
                              {"city", "City"},
                              {"country", "Country"},
                              {"country_code", "zz"}});
}

// Takes JSON values instead of integers, so that a case can also pass a text or a number beyond
// the 64-bit range.
QList<QJsonObject> sequences(std::initializer_list<QJsonValue> values) {
    QList<QJsonObject> events;
    for (const QJsonValue& value : values) {
        events.append(QJsonObject{{"sequence", value}, {"reason", "engine"}});
    }
    return events;
}

// Case names become part of the test names, which GoogleTest allows only letters, digits and
// underscores, and each once per suite.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// The core model fixture with helpers that bring a model into a state and read
// the settings back from the defaults file.
class PollTest : public CoreModelTest {
protected:
    // What a restart reads, once the counters waiting for their delay are written.
    AppSettings reloadedSettings() const {
        // Without the flush the file would still lack the counters that wait for their delayed
        // write.
        defaults->flush();
        return settingsFile();
    }

    // What a crash leaves: the settings file as it is now.
    AppSettings settingsFile() const {
        // A second store on the same file sees what is on disk and nothing that the live settings
        // hold in memory.
        return AppSettings(
            std::make_shared<tovani::platform::Defaults>(dir.filePath("defaults.json")),
            std::nullopt, false);
    }

    int geoRequests() const { return int(backend.requests(kGeoPath).size()); }

    // Runs every timer for a while: whatever was started runs to its end.
    void settle(Millis span = 60s) { drain(span); }

    // Puts `ip` into the exit or home location through a lookup of its own.
    void seedGeo(bool exit, const QString& ip) {
        // The answer is queued before the lookup starts, so that this lookup takes it. The wait
        // also covers the end of the lookup, and the requests are cleared so that the caller
        // counts its own.
        backend.enqueue(kGeoPath, geoAnswer(ip));
        model->startGeoLookup(exit);
        const bool stored = runUntil(
            [&] {
                const auto geo = exit ? model->exitGeo() : model->homeGeo();
                return geo && geo->ip == ip && !model->resolvingGeo();
            },
            60s);
        // An ASSERT in a helper leaves the helper, not the test. Callers look at HasFailure before
        // they go on.
        ASSERT_TRUE(stored) << "seeding " << ip.toStdString();
        backend.clearRequests();
    }

    // The tunnel comes up and the exit lookup it starts has ended.
    void reachConnected() {
        // Ends with rates other than zero, so that a later reset can be seen. The first sample of
        // 1000 bytes seeds, and the second gives (3000 - 1000) / 2 s = 1000 bytes per second.
        tunnel->setStatus(VpnStatus::connected);
        model->applyTunnelStatus();
        ASSERT_EQ(model->phase(), Phase::connected);
        ASSERT_TRUE(runUntil([&] { return !model->resolvingGeo(); }, 60s));
        tunnel->traffic = {1000, 1000};
        ASSERT_TRUE(run(model->updateTraffic()));
        tunnel->traffic = {3000, 3000};
        ASSERT_TRUE(run(model->updateTraffic()));
        ASSERT_EQ(model->downBps(), 1000);
    }

    // A connect run that waits for its route request for a while.
    void startConnectRun() {
        // A connect needs a session, and its delayed failure holds the run in the connecting phase
        // for at least 3 s of virtual time.
        model->persistSession(
            Session(QStringLiteral("token"), QStringLiteral("account"), QStringLiteral("google")));
        backend.enqueue(QStringLiteral("/api/sub"), Answer::json(500, {}).after(3s));
        start(model->connect());
        ASSERT_TRUE(model->connecting());
    }
};

// Traffic -----------------------------------------------------------------------

struct TrafficStep {
    // One poll: the cumulative counters, upload first, and what the model must show after it. The
    // totals count from the first sample, not from the counters' own start.
    TrafficBytes sample;
    double upBps;
    double downBps;
    qint64 sessionUp;
    qint64 sessionDown;
};

struct TrafficCase {
    std::string name;
    std::vector<TrafficStep> steps;
};

class TrafficTest : public PollTest, public ::testing::WithParamInterface<TrafficCase> {};

// Feeds the samples one after another into the same model, so each step's rates depend on the
// sample before it. The model takes two seconds as the time between two samples.
TEST_P(TrafficTest, TurnsCumulativeCountsIntoRatesAndTotals) {
    auto& model = makeModel();
    int index = 0;
    for (const TrafficStep& step : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "sample " << index++);
        tunnel->traffic = step.sample;
        ASSERT_TRUE(run(model.updateTraffic()));
        EXPECT_EQ(model.upBps(), step.upBps);
        EXPECT_EQ(model.downBps(), step.downBps);
        EXPECT_EQ(model.sessionUp(), step.sessionUp);
        EXPECT_EQ(model.sessionDown(), step.sessionDown);
    }
}

// The first non-zero sample only seeds. In RatesAndTotals, 1000 to 3000 is 2000 bytes over 2 s, so
// 1000 per second. The next upload count, 500, is below 3000: the counter restarted, so all 500
// bytes are new, which gives 250 per second and a total of 2000 + 500 = 2500. Each direction is
// judged on its own. A sample of two zeros is passed over: 4000 is then compared with 3000. In
// TotalsSaturate, kMax - 1 plus 6 stops at kMax.
INSTANTIATE_TEST_SUITE_P(
    Samples, TrafficTest,
    ::testing::Values(TrafficCase{"RatesAndTotals",
                                  {{{1000, 5000}, 0, 0, 0, 0},
                                   {{3000, 9000}, 1000, 2000, 2000, 4000},
                                   {{500, 100}, 250, 50, 2500, 4100}}},
                      TrafficCase{"ZeroSampleKeepsEverything",
                                  {{{1000, 5000}, 0, 0, 0, 0},
                                   {{3000, 9000}, 1000, 2000, 2000, 4000},
                                   {{0, 0}, 1000, 2000, 2000, 4000},
                                   {{4000, 9000}, 500, 0, 3000, 4000}}},
                      TrafficCase{"ZeroSampleFirstSeedsNothing",
                                  {{{0, 0}, 0, 0, 0, 0},
                                   {{1000, 5000}, 0, 0, 0, 0},
                                   {{1200, 5000}, 100, 0, 200, 0}}},
                      TrafficCase{"OneCounterRestarted",
                                  {{{1000, 5000}, 0, 0, 0, 0}, {{200, 6000}, 100, 500, 200, 1000}}},
                      TrafficCase{"TotalsSaturate",
                                  {{{1, 1}, 0, 0, 0, 0},
                                   {{kMax, 1}, double(kMax - 1) * 0.5, 0, kMax - 1, 0},
                                   {{6, 1}, 3, 0, kMax, 0}}}),
    caseName<TrafficCase>);

// A new connection must forget the last sample but keep the session totals.
TEST_F(PollTest, FirstSampleAfterTheTunnelCameUpOnlySeeds) {
    auto& model = makeModel();
    tunnel->setStatus(VpnStatus::connected);
    model.applyTunnelStatus();
    tunnel->traffic = {1000, 5000};
    ASSERT_TRUE(run(model.updateTraffic()));
    tunnel->traffic = {3000, 9000};
    ASSERT_TRUE(run(model.updateTraffic()));
    ASSERT_EQ(model.upBps(), 1000);

    tunnel->setStatus(VpnStatus::disconnected);
    model.applyTunnelStatus();
    EXPECT_EQ(model.upBps(), 0);
    EXPECT_EQ(model.downBps(), 0);
    tunnel->setStatus(VpnStatus::connected);
    model.applyTunnelStatus();
    // These counts are below the last ones. Taken as a restarted counter they would add 100 and
    // 200 bytes; after a reconnect they only seed, so the totals stay at 2000 and 4000.
    tunnel->traffic = {100, 200};
    ASSERT_TRUE(run(model.updateTraffic()));
    EXPECT_EQ(model.upBps(), 0);
    EXPECT_EQ(model.downBps(), 0);
    EXPECT_EQ(model.sessionUp(), 2000);
    EXPECT_EQ(model.sessionDown(), 4000);
}

// The lifetime total expected after each sample. Both lists need the same length, as the test
// walks them by one index.
struct BlockedCase {
    std::string name;
    qint64 storedBefore;
    std::vector<qint64> samples;
    std::vector<qint64> lifetimeAfter;
};

class BlockedBytesTest : public PollTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(BlockedBytesTest, AddsDeltasToTheStoredLifetimeTotal) {
    const BlockedCase& c = GetParam();
    // Stored before the model exists, as a total carried over from an earlier run would be.
    settings->setBlockedBytesLifetime(c.storedBefore);
    auto& model = makeModel();
    for (size_t i = 0; i < c.samples.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "sample " << c.samples[i]);
        tunnel->blocked = c.samples[i];
        ASSERT_TRUE(run(model.updateTraffic()));
        EXPECT_EQ(settings->blockedBytesLifetime(), c.lifetimeAfter[i]);
        // Compares the file as well as the live settings, so a total that was counted but not
        // written is noticed.
        EXPECT_EQ(reloadedSettings().blockedBytesLifetime(), c.lifetimeAfter[i]);
    }
}

// In the first case 100 seeds, 250 adds 150 for 1150, and 50 lies below 250, so the counter
// restarted and adds its full 50 for 1200. In the second, 200 - 100 = 100 bytes meet a total with
// room for 10, which stops at kMax.
INSTANTIATE_TEST_SUITE_P(
    Samples, BlockedBytesTest,
    ::testing::Values(
        // A count of 0 seeds nothing, so the 100 after it is only a seed too.
        BlockedCase{"SeedThenDeltasAndRestart", 1000, {0, 100, 250, 50}, {1000, 1000, 1150, 1200}},
        BlockedCase{"LifetimeSaturates", kMax - 10, {100, 200}, {kMax - 10, kMax}}),
    caseName<BlockedCase>);

// Status mapping ---------------------------------------------------------------------

enum class Origin { disconnected, connecting, connected, disconnecting, connectRunning };
// Which location lookup a status change must start. An exit lookup shows at once in resolvingGeo;
// a home lookup shows only by its request and its result.
enum class Lookup { none, home, exit };

// A tunnel status arriving in a given situation, with the phase and the lookup that must follow.
struct StatusCase {
    std::string name;
    Origin origin;
    VpnStatus status;
    Phase expected;
    Lookup lookup;
};

class StatusMappingTest : public PollTest, public ::testing::WithParamInterface<StatusCase> {};

// Brings the model to the origin, notes its state, applies one status and compares. What must not
// change matters as much as what must.
TEST_P(StatusMappingTest, FollowsTheTunnel) {
    const StatusCase& c = GetParam();
    auto& model = makeModel(true);
    switch (c.origin) {
    case Origin::disconnected:
        break;
    case Origin::connecting:
        tunnel->setStatus(VpnStatus::connecting);
        model.applyTunnelStatus();
        ASSERT_EQ(model.phase(), Phase::connecting);
        break;
    case Origin::connected:
        reachConnected();
        break;
    case Origin::disconnecting:
        reachConnected();
        // Leaves the stop without a set end, so the disconnect is still running when the status
        // under test arrives.
        tunnel->stopDelay.reset();
        start(model.disconnect());
        ASSERT_EQ(model.phase(), Phase::disconnecting);
        break;
    case Origin::connectRunning:
        startConnectRun();
        break;
    }
    // The helpers' ASSERTs return from the helper alone. Going on from a half-reached origin would
    // only add misleading failures.
    if (HasFailure()) {
        return;
    }
    const Phase before = model.phase();
    const auto connectedBefore = model.connectedAt();
    const auto exitBefore = model.exitGeo();
    const double downBefore = model.downBps();
    // Reaching the connected origin made a lookup of its own, which must not count for the status
    // under test.
    backend.clearRequests();

    tunnel->setStatus(c.status);
    model.applyTunnelStatus();

    EXPECT_EQ(model.phase(), c.expected);
    // A status that leaves the phase alone must also leave the connection time, the exit location
    // and the rates alone. From the connected origin the rate to keep is 1000, so a reset would
    // show.
    if (c.expected == before) {
        EXPECT_EQ(model.connectedAt(), connectedBefore);
        EXPECT_EQ(model.exitGeo(), exitBefore);
        EXPECT_EQ(model.downBps(), downBefore);
    } else if (c.expected == Phase::connected) {
        // The time is the tunnel's own, not the moment at which the model noticed.
        EXPECT_EQ(model.connectedAt(), tunnel->connectedAt());
    } else if (c.expected == Phase::connecting) {
        EXPECT_EQ(model.connectedAt(), std::nullopt);
        EXPECT_EQ(model.downBps(), 0);
        EXPECT_EQ(model.upBps(), 0);
    } else if (c.expected == Phase::disconnected) {
        EXPECT_EQ(model.connectedAt(), std::nullopt);
        EXPECT_EQ(model.downBps(), 0);
        EXPECT_EQ(model.upBps(), 0);
        EXPECT_EQ(model.exitGeo(), std::nullopt);
    }
    // Holds for home lookups too: they run without setting the flag.
    EXPECT_EQ(model.resolvingGeo(), c.lookup == Lookup::exit);

    // The flows that own the phase start lookups of their own when they end.
    if (c.origin == Origin::disconnecting || c.origin == Origin::connectRunning) {
        return;
    }
    // The first attempt comes 1.2 s after the start of a lookup, so 5 s cover it. A count of
    // exactly one also rules out a second lookup for the same change.
    settle(5s);
    EXPECT_EQ(geoRequests(), c.lookup == Lookup::none ? 0 : 1);
    if (c.lookup == Lookup::home) {
        EXPECT_TRUE(model.homeGeo().has_value());
    }
    if (c.lookup == Lookup::exit) {
        EXPECT_TRUE(model.exitGeo().has_value());
    }
}

// Reasserting means connecting when the phase was down, but leaves a connected phase as it is.
// Disconnecting reported by the tunnel changes nothing by itself, and invalid counts as down. A
// home lookup follows only where the phase really drops to disconnected, an exit lookup only where
// it newly becomes connected. In the last four cases a running disconnect or connect owns the
// phase, so even a contrary status is ignored.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusMappingTest,
    ::testing::Values(StatusCase{"DownStaysDown", Origin::disconnected, VpnStatus::disconnected,
                                 Phase::disconnected, Lookup::none},
                      StatusCase{"InvalidWhileDown", Origin::disconnected, VpnStatus::invalid,
                                 Phase::disconnected, Lookup::none},
                      StatusCase{"ConnectingFromDown", Origin::disconnected, VpnStatus::connecting,
                                 Phase::connecting, Lookup::none},
                      StatusCase{"ReassertingFromDown", Origin::disconnected,
                                 VpnStatus::reasserting, Phase::connecting, Lookup::none},
                      StatusCase{"ConnectedFromDown", Origin::disconnected, VpnStatus::connected,
                                 Phase::connected, Lookup::exit},
                      StatusCase{"DisconnectingWhileDown", Origin::disconnected,
                                 VpnStatus::disconnecting, Phase::disconnected, Lookup::none},
                      StatusCase{"ConnectedFromConnecting", Origin::connecting,
                                 VpnStatus::connected, Phase::connected, Lookup::exit},
                      StatusCase{"DownFromConnecting", Origin::connecting, VpnStatus::disconnected,
                                 Phase::disconnected, Lookup::home},
                      StatusCase{"ReassertingWhileUp", Origin::connected, VpnStatus::reasserting,
                                 Phase::connected, Lookup::none},
                      // Brought up again from the start, as after the always-on tunnel's end.
                      StatusCase{"ConnectingAgainFromUp", Origin::connected, VpnStatus::connecting,
                                 Phase::connecting, Lookup::none},
                      StatusCase{"ConnectedWhileUp", Origin::connected, VpnStatus::connected,
                                 Phase::connected, Lookup::none},
                      StatusCase{"DisconnectingWhileUp", Origin::connected,
                                 VpnStatus::disconnecting, Phase::connected, Lookup::none},
                      StatusCase{"DownFromUp", Origin::connected, VpnStatus::disconnected,
                                 Phase::disconnected, Lookup::home},
                      StatusCase{"InvalidFromUp", Origin::connected, VpnStatus::invalid,
                                 Phase::disconnected, Lookup::home},
                      StatusCase{"DisconnectOwnsThePhase", Origin::disconnecting,
                                 VpnStatus::disconnected, Phase::disconnecting, Lookup::none},
                      StatusCase{"DisconnectIgnoresConnected", Origin::disconnecting,
                                 VpnStatus::connected, Phase::disconnecting, Lookup::none},
                      StatusCase{"ConnectOwnsThePhase", Origin::connectRunning,
                                 VpnStatus::connected, Phase::connecting, Lookup::none},
                      StatusCase{"ConnectIgnoresDown", Origin::connectRunning,
                                 VpnStatus::disconnected, Phase::connecting, Lookup::none}),
    caseName<StatusCase>);

// Poll tick ----------------------------------------------------------------------------

TEST_F(PollTest, ConnectedTickReadsTrafficAndFailoverEvents) {
    auto& model = makeModel();
    std::vector<double> ticks;
    model.onConnectedTick = [&](double seconds) {
        ticks.push_back(seconds);
    };
    // The poll asks for events after the stored number 3, gets number 4 and stores that, so the
    // next poll does not ask for it again.
    settings->setNativeFailoverSequence(3);
    tunnel->setStatus(VpnStatus::connected);
    tunnel->traffic = {1000, 5000};
    tunnel->events = sequences({4});

    ASSERT_TRUE(run(model.poll()));
    EXPECT_EQ(model.phase(), Phase::connected);
    EXPECT_EQ(tunnel->failoverEventsAfter, 3);
    EXPECT_EQ(settings->nativeFailoverSequence(), 4);

    tunnel->traffic = {3000, 9000};
    ASSERT_TRUE(run(model.poll()));
    // The tick reports the two-second interval from the first poll on, not the time since the last
    // one.
    EXPECT_EQ(ticks, (std::vector<double>{2.0, 2.0}));
    EXPECT_EQ(model.upBps(), 1000);
    EXPECT_EQ(model.downBps(), 2000);
    EXPECT_FALSE(model.polling());
}

// The poll must not disturb a flow that is running: it reads no traffic and no events, and gives
// no tick.
TEST_F(PollTest, TickReadsNothingWhileAnotherFlowRunsOrTheTunnelIsDown) {
    enum class Busy { tunnelDown, syncRunning, connectRunning };
    struct Case {
        const char* name;
        Busy busy;
        Phase phaseAfter;
    };
    const std::vector<Case> cases{
        {"tunnel down", Busy::tunnelDown, Phase::disconnected},
        // The status is still mapped during a sync.
        {"sync running", Busy::syncRunning, Phase::connected},
        // Not even the status is mapped while a connect runs.
        {"connect running", Busy::connectRunning, Phase::connecting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tunnel per case, because failoverEventsAfter would otherwise keep what an
        // earlier case asked.
        tunnel = std::make_shared<tovani::app_core::testing::FakeAppTunnel>(clock);
        auto& model = makeModel();
        int ticks = 0;
        model.onConnectedTick = [&](double) {
            ++ticks;
        };
        switch (c.busy) {
        case Busy::tunnelDown:
            break;
        case Busy::syncRunning:
            model.persistSession(Session(QStringLiteral("token"), QStringLiteral("account"),
                                         QStringLiteral("google")));
            backend.enqueue(QStringLiteral("/api/sub"), Answer::json(500, {}).after(3s));
            start(model.sync(true));
            ASSERT_TRUE(model.syncing());
            break;
        case Busy::connectRunning:
            startConnectRun();
            break;
        }
        if (c.busy != Busy::tunnelDown) {
            tunnel->setStatus(VpnStatus::connected);
        }
        tunnel->traffic = {1000, 5000};
        // Would raise the stored number to 9 if the poll read it.
        tunnel->events = sequences({9});

        // The poll has to end at once, while the answer due in 3 s still holds the other flow
        // open.
        ASSERT_TRUE(run(model.poll(), 0s));
        EXPECT_EQ(model.phase(), c.phaseAfter);
        EXPECT_EQ(ticks, 0);
        EXPECT_EQ(tunnel->failoverEventsAfter, std::nullopt);
        EXPECT_EQ(settings->nativeFailoverSequence(), 0);
        EXPECT_FALSE(model.polling());
        // Lets the sync or connect run out before the next round replaces its model.
        settle(30s);
        // The callback refers to the counter of this round, which goes out of scope here.
        model.onConnectedTick = nullptr;
    }
}

// Failover events ----------------------------------------------------------------------

struct SequenceCase {
    std::string name;
    QList<QJsonObject> events;
    qint64 expected;
};

class FailoverSequenceTest : public PollTest, public ::testing::WithParamInterface<SequenceCase> {};

// The stored number may only rise, and only through events that carry a usable number.
TEST_P(FailoverSequenceTest, StoresTheHighestNumberSeen) {
    settings->setNativeFailoverSequence(5);
    tunnel->events = GetParam().events;
    auto& model = makeModel();

    ASSERT_TRUE(run(model.pollFailoverEvents()));
    EXPECT_EQ(tunnel->failoverEventsAfter, 5);
    EXPECT_EQ(settings->nativeFailoverSequence(), GetParam().expected);
    // Read without a flush. A number lost in a crash would make the next start handle the same
    // events again.
    EXPECT_EQ(settingsFile().nativeFailoverSequence(), GetParam().expected)
        << "in the file at once, not after the counters' delay";
    EXPECT_EQ(reloadedSettings().nativeFailoverSequence(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Events, FailoverSequenceTest,
    ::testing::Values(
        SequenceCase{"HighestOfSeveral", sequences({4, 7, 6}), 7},
        SequenceCase{"TextSequenceIgnored", sequences({"9"}), 5},
        SequenceCase{"OtherKindsIgnored",
                     {QJsonObject{{"reason", "engine"}}, QJsonObject{{"sequence", true}},
                      QJsonObject{{"sequence", QJsonValue::Null}},
                      QJsonObject{{"sequence", QJsonObject{{"value", 9}}}}},
                     5},
        SequenceCase{"OutOfRangeIgnored", sequences({1e300, -1e300, 9.3e18}), 5},
        SequenceCase{"LargeExactNumber", sequences({9007199254740992.0}), 9007199254740992},
        SequenceCase{"NoEvents", {}, 5}),
    caseName<SequenceCase>);

struct AdoptionCase {
    std::string name;
    // Index into the session's candidates; nothing: no primary link.
    std::optional<int> primary;
    // Index of the candidate the tunnel runs; nothing: a text no candidate builds.
    std::optional<int> active;
    // The candidate that must become the primary link; nothing when the session must stay
    // untouched.
    std::optional<int> adopted;
};

class FailoverAdoptionTest : public PollTest, public ::testing::WithParamInterface<AdoptionCase> {};

// After a failover inside the provider, the model finds the candidate whose built configuration
// equals the running one and makes it the primary link.
TEST_P(FailoverAdoptionTest, AdoptsTheCandidateTheTunnelRuns) {
    const AdoptionCase& c = GetParam();
    const QStringList links =
        tovani::dev::routeLinks(QStringLiteral("account"), tovani::dev::exitSites().first(), true);
    ASSERT_EQ(links.size(), 3);
    auto& model = makeModel(true);
    Session session(QStringLiteral("token"), QStringLiteral("account"), QStringLiteral("google"));
    session.configCandidates = links;
    if (c.primary) {
        session.configLink = links[*c.primary];
    }
    model.persistSession(session);
    // Counted after the session was stored, so that a difference comes from the adoption.
    const int savesBefore = storage.saves;

    tunnel->setStatus(VpnStatus::connected);
    tunnel->activeConfigOverride =
        c.active ? model.makeConfig(links[*c.active]) : QStringLiteral("{\"outbounds\":[]}");
    // Without a new event the poll would have no reason to ask which configuration runs.
    tunnel->events = sequences({1});

    ASSERT_TRUE(run(model.pollFailoverEvents()));
    if (!c.adopted) {
        // When nothing is adopted, nothing else may follow either: no save, no new fallbacks, no
        // lookup. The 30 s leave time for a lookup that was started by mistake to ask.
        EXPECT_EQ(model.session(), session);
        EXPECT_EQ(storage.saves, savesBefore);
        EXPECT_EQ(tunnel->count("setFallbacks"), 0);
        EXPECT_FALSE(model.resolvingGeo());
        settle(30s);
        EXPECT_EQ(geoRequests(), 0);
        return;
    }
    const QString adopted = links[*c.adopted];
    Session expected = session;
    // The primary link is the only field that may differ; the candidates keep their order.
    expected.configLink = adopted;
    EXPECT_EQ(model.session(), expected);
    EXPECT_EQ(storage.session, expected);
    EXPECT_EQ(storage.saves, savesBefore + 1);
    EXPECT_EQ(tunnel->count("setFallbacks"), 1);
    QStringList fallbacks;
    // The fallbacks follow the adopted session: its new primary link leads the list.
    for (const QString& link : expected.failoverCandidates(adopted)) {
        fallbacks.append(model.makeConfig(link));
    }
    EXPECT_EQ(tunnel->fallbacks, fallbacks);
    // Another route means another exit, so its location is looked up anew.
    EXPECT_TRUE(model.resolvingGeo());
    EXPECT_TRUE(runUntil([&] { return model.exitGeo().has_value(); }, 5s));
}

// The second case runs what is already primary and the third a text that no candidate builds; both
// leave the session alone. Without a primary link the running candidate is still found, here the
// third.
INSTANTIATE_TEST_SUITE_P(
    Configurations, FailoverAdoptionTest,
    ::testing::Values(AdoptionCase{"SecondCandidateBecomesPrimary", 0, 1, 1},
                      AdoptionCase{"CurrentPrimaryChangesNothing", 0, 0, std::nullopt},
                      AdoptionCase{"UnknownConfigChangesNothing", 0, std::nullopt, std::nullopt},
                      AdoptionCase{"FirstMatchWithoutPrimary", std::nullopt, 2, 2}),
    caseName<AdoptionCase>);

// Comparing needs the configuration text of each candidate, and building it is repeated work. The
// texts are kept until something they depend on changes.
TEST_F(PollTest, FailoverEventsBuildEachCandidateOncePerCandidateList) {
    QHash<QString, int> builds;
    // Counts the builds per link and otherwise builds as usual. It is set before makeModel so that
    // the model gets it.
    configBuilder = [&builds](const QString& link, const tovani::kit::RoutingOptions& routing) {
        ++builds[link];
        return tovani::kit::XrayConfigBuilder::build(link, routing);
    };
    const QStringList links =
        tovani::dev::routeLinks(QStringLiteral("account"), tovani::dev::exitSites().first(), true);
    auto& model = makeModel();
    Session session(QStringLiteral("token"), QStringLiteral("account"), QStringLiteral("google"));
    session.configCandidates = links;
    session.configLink = links[0];
    model.persistSession(session);
    tunnel->setStatus(VpnStatus::connected);
    // A configuration none of the candidates gives: every batch compares them all.
    tunnel->activeConfigOverride = QStringLiteral("{\"outbounds\":[]}");

    const auto batch = [&](qint64 sequence) {
        tunnel->events = sequences({sequence});
        ASSERT_TRUE(run(model.pollFailoverEvents()));
    };
    batch(1);
    batch(2);
    batch(3);
    // Three batches compare three candidates each, yet each link was built once.
    EXPECT_EQ(builds, (QHash<QString, int>{{links[0], 1}, {links[1], 1}, {links[2], 1}}));

    // links[0] leaves the candidate list but stays the primary link, so it is built again with the
    // other two. The two batches that follow add one build per link, not two.
    session.configCandidates = {links[1], links[2]};
    model.persistSession(session);
    batch(4);
    batch(5);
    EXPECT_EQ(builds, (QHash<QString, int>{{links[0], 2}, {links[1], 2}, {links[2], 2}}));

    // Split domains go into the configuration, so texts built before the change no longer match
    // what the tunnel would run.
    settings->setSplitDomains({QStringLiteral("example.org")});
    batch(6);
    EXPECT_EQ(builds, (QHash<QString, int>{{links[0], 3}, {links[1], 3}, {links[2], 3}}));
}

// A sync or connect that starts while the provider is asked for its running
// configuration owns the primary link: the poll adopts nothing then.
TEST_F(PollTest, AFlowStartedDuringTheActiveConfigQueryKeepsThePrimary) {
    struct Case {
        const char* name;
        bool connect;
    };
    for (const Case& c : {Case{"sync", false}, Case{"connect", true}}) {
        SCOPED_TRACE(c.name);
        tunnel = std::make_shared<tovani::app_core::testing::FakeAppTunnel>(clock);
        const QStringList links = tovani::dev::routeLinks(QStringLiteral("account"),
                                                          tovani::dev::exitSites().first(), true);
        auto& model = makeModel();
        Session session(QStringLiteral("token"), QStringLiteral("account"),
                        QStringLiteral("google"));
        session.configCandidates = links;
        session.configLink = links[0];
        model.persistSession(session);
        tunnel->setStatus(VpnStatus::connected);
        tunnel->activeConfigOverride = model.makeConfig(links[1]);
        // Keeps the query open for 1 s, during which the other flow starts.
        tunnel->activeConfigDelay = 1s;
        tunnel->events = sequences({1});
        // Stays in force for repeated requests until clearScripts, unlike a queued answer. With 5
        // s per answer the flow outlasts the query.
        backend.script(QStringLiteral("/api/sub"), Answer::json(500, {}).after(5s));

        const auto polled = start(model.pollFailoverEvents());
        // The race exists only if the poll is still waiting when the flow begins.
        ASSERT_FALSE(*polled);
        const auto racing = start(c.connect ? model.connect() : model.sync(true));
        ASSERT_TRUE(c.connect ? model.connecting() : model.syncing());
        ASSERT_TRUE(runUntil([&] { return *polled; }, 3s));

        // links[1] is what the tunnel runs, so without the second look at the running flows the
        // poll would adopt it here.
        EXPECT_EQ(model.session()->configLink, links[0]);
        EXPECT_EQ(tunnel->count("setFallbacks"), 0);
        ASSERT_TRUE(runUntil([&] { return *racing; }, 60s));
        // The next round needs its own script and a model with nothing left running.
        backend.clearScripts();
        settle();
    }
}

// The event number is stored even though there is no session to change, so the same event is not
// handled again after a sign-in.
TEST_F(PollTest, AdoptionWaitsForASession) {
    auto& model = makeModel(true);
    tunnel->setStatus(VpnStatus::connected);
    tunnel->events = sequences({8});
    ASSERT_TRUE(run(model.pollFailoverEvents()));
    EXPECT_EQ(settings->nativeFailoverSequence(), 8);
    EXPECT_EQ(model.session(), std::nullopt);
    EXPECT_EQ(storage.saves, 0);
    EXPECT_EQ(tunnel->count("setFallbacks"), 0);
}

// Geolocation ------------------------------------------------------------------------------

struct GeoCase {
    // One lookup with its queued answers. The number of answers is also the number of requests
    // expected, so a lookup that stops too early or asks too often fails.
    std::string name;
    bool exit;
    // What the looked-up location held before, and the other location's address.
    std::optional<QString> previousIp;
    std::optional<QString> otherIp;
    // Nothing: an answer without a location.
    std::vector<std::optional<QString>> answers;
    // Nothing means that no answer is accepted and the previous location stays.
    std::optional<QString> storedIp;
    // Virtual time from the start to the accepted answer.
    std::optional<Millis> acceptedAfter;
};

class GeoLookupTest : public PollTest, public ::testing::WithParamInterface<GeoCase> {};

// An answer equal to the other location's address says that the request took the wrong way, or
// that the change has not taken effect yet. It counts as no answer and is retried.
TEST_P(GeoLookupTest, AcceptsTheFirstAnswerThatDiffersFromTheOtherLocation) {
    const GeoCase& c = GetParam();
    auto& model = makeModel(true);
    if (c.previousIp) {
        seedGeo(c.exit, *c.previousIp);
    }
    if (c.otherIp) {
        seedGeo(!c.exit, *c.otherIp);
    }
    // seedGeo can fail without ending this test, and the times below would then mean nothing.
    ASSERT_FALSE(HasFailure());
    for (const auto& answer : c.answers) {
        backend.enqueue(kGeoPath,
                        answer ? geoAnswer(*answer) : Answer::json(200, {{"success", false}}));
    }
    const Millis started = clock.now();
    std::optional<Millis> acceptedAt;
    std::vector<bool> resolving;
    // Connected after the seeding, whose own changes must not be recorded.
    QObject::connect(&model, c.exit ? &AppCoreModel::exitGeoChanged : &AppCoreModel::homeGeoChanged,
                     [&] { acceptedAt = clock.now(); });
    QObject::connect(&model, &AppCoreModel::resolvingGeoChanged,
                     [&] { resolving.push_back(model.resolvingGeo()); });
    std::vector<Millis> asked;
    QObject::connect(&backend, &tovani::dev::DevBackend::requestReceived,
                     [&] { asked.push_back(clock.now() - started); });

    model.startGeoLookup(c.exit);
    settle();

    // The pauses are 1.2 s, then 2, 4, 8 and 15 s, which add up to these times: 1.2 + 2 = 3.2, and
    // so on to 30.2. A case that ends early is compared with the beginning of the list.
    const std::vector<Millis> schedule{1200ms, 3200ms, 7200ms, 15200ms, 30200ms};
    EXPECT_EQ(asked, std::vector<Millis>(schedule.begin(), schedule.begin() + asked.size()));

    const auto stored = c.exit ? model.exitGeo() : model.homeGeo();
    EXPECT_EQ(stored ? std::optional<QString>(stored->ip) : std::nullopt,
              c.storedIp ? c.storedIp : c.previousIp);
    if (c.acceptedAfter) {
        ASSERT_TRUE(acceptedAt.has_value());
        EXPECT_EQ(*acceptedAt - started, *c.acceptedAfter);
    } else {
        EXPECT_EQ(acceptedAt, std::nullopt);
    }
    EXPECT_EQ(asked.size(), c.answers.size());
    const std::vector<bool> expectedResolving =
        c.exit ? std::vector<bool>{true, false} : std::vector<bool>{};
    // Only an exit lookup raises the flag, and it raises and lowers it once however many attempts
    // it makes.
    EXPECT_EQ(resolving, expectedResolving);
    EXPECT_FALSE(model.resolvingGeo());
    const auto other = c.exit ? model.homeGeo() : model.exitGeo();
    EXPECT_EQ(other ? std::optional<QString>(other->ip) : std::nullopt, c.otherIp);
}

// Addresses from ranges reserved for documentation. They stand above the table because it copies
// them during static initialization, which follows the order in the source.
const QString kHome = QStringLiteral("192.0.2.10");
const QString kExit = QStringLiteral("198.51.100.20");
const QString kOld = QStringLiteral("203.0.113.30");

// In the first case three answers repeat the home address, so the fourth attempt is accepted at
// 1.2 + 2 + 4 + 8 = 15.2 s. With no other location known, the first address is taken at 1.2 s. In
// the last case all five attempts match the home address, so the lookup gives up and the old exit
// location stays.
INSTANTIATE_TEST_SUITE_P(Lookups, GeoLookupTest,
                         ::testing::Values(GeoCase{"ExitSkipsTheHomeAddress",
                                                   true,
                                                   std::nullopt,
                                                   kHome,
                                                   {kHome, kHome, kHome, kExit},
                                                   kExit,
                                                   1200ms + 2s + 4s + 8s},
                                           GeoCase{"HomeWithoutExitTakesTheFirstAnswer",
                                                   false,
                                                   std::nullopt,
                                                   std::nullopt,
                                                   {kHome},
                                                   kHome,
                                                   1200ms},
                                           GeoCase{"MissingAnswerIsRetried",
                                                   true,
                                                   std::nullopt,
                                                   std::nullopt,
                                                   {std::nullopt, kExit},
                                                   kExit,
                                                   1200ms + 2s},
                                           GeoCase{"HomeSkipsTheExitAddress",
                                                   false,
                                                   std::nullopt,
                                                   kExit,
                                                   {kExit, kHome},
                                                   kHome,
                                                   1200ms + 2s},
                                           GeoCase{"FiveMatchesKeepTheOldLocation",
                                                   true,
                                                   kOld,
                                                   kHome,
                                                   {kHome, kHome, kHome, kHome, kHome},
                                                   std::nullopt,
                                                   std::nullopt}),
                         caseName<GeoCase>);

// A second lookup of the same kind replaces the first, whose answer is already on its way.
TEST_F(PollTest, LookupCancelledInFlightNeverWrites) {
    auto& model = makeModel(true);
    std::vector<QString> stored;
    QObject::connect(&model, &AppCoreModel::homeGeoChanged,
                     [&] { stored.push_back(model.homeGeo() ? model.homeGeo()->ip : QString()); });
    backend.enqueue(kGeoPath, geoAnswer(kOld).after(3s));
    model.startGeoLookup(false);
    ASSERT_TRUE(runUntil([&] { return geoRequests() == 1; }, 5s));
    // Makes sure that the old lookup is cancelled with its request open, not during its pause
    // before asking.
    ASSERT_EQ(backend.waitingAnswers(), 1);

    backend.enqueue(kGeoPath, geoAnswer(kHome));
    model.startGeoLookup(false);
    settle();

    // One change only: the old address must not be stored, not even for a moment before the new
    // one.
    EXPECT_EQ(stored, std::vector<QString>{kHome});
    EXPECT_EQ(geoRequests(), 2);
}

// A client whose geolocation answer arrives even when the lookup was cancelled
// meanwhile, as when the answer and the cancellation cross.
class LateAnsweringClient final : public tovani::kit::APIClient {
public:
    LateAnsweringClient(QList<QUrl> bases, tovani::platform::Clock& clock)
        : tovani::kit::APIClient(std::move(bases), nullptr, clock) {}

    // Answers still awaited, which lets the test tell a late arrival from one that has not come
    // yet.
    int inFlight = 0;

    // Leaves out the caller's token and passes an empty one on, so a cancellation does not reach
    // the request and the answer still comes back. The model then has to drop it by itself.
    QCoro::Task<std::optional<GeoInfo>> fetchGeo(tovani::platform::CancellationToken) override {
        ++inFlight;
        std::optional<GeoInfo> geo = co_await tovani::kit::APIClient::fetchGeo({});
        --inFlight;
        co_return geo;
    }
};

TEST_F(PollTest, AnswerArrivingAfterCancellationIsDropped) {
    // Lives in this body while the model is a member of the fixture. The model is therefore reset
    // at the end, before the client is destroyed.
    LateAnsweringClient client({backend.baseUrl()}, clock);
    model = std::make_unique<AppCoreModel>(
        settings, tunnel, client, storage.hooks(),
        tovani::kit::DeviceIdentity{deviceId, deviceName}, analytics,
        tovani::app_core::SystemEvents::none(), true,
        AppCoreModel::Environment{&clock, probe, std::nullopt, [] { return 0.5; }, {}});
    std::vector<bool> resolving;
    QObject::connect(model.get(), &AppCoreModel::resolvingGeoChanged,
                     [&] { resolving.push_back(model->resolvingGeo()); });
    // Answers are taken in the order of the requests: the home lookup asks at 1.2 s and gets the
    // first at 4.2 s, the exit lookup asks at 2.4 s and gets the second at 7.4 s.
    backend.enqueue(kGeoPath, geoAnswer(kOld).after(3s));
    backend.enqueue(kGeoPath, geoAnswer(kExit).after(5s));
    model->startGeoLookup(false);
    clock.advance(1200ms);
    ASSERT_TRUE(tovani::testing::waitUntil([&] { return backend.waitingAnswers() == 1; }));

    model->startGeoLookup(true);
    clock.advance(1200ms);
    ASSERT_TRUE(tovani::testing::waitUntil([&] { return backend.waitingAnswers() == 2; }));
    // Brings the time to 4.4 s, past the first answer and before the second, so one request is
    // left in flight.
    clock.advance(2s);
    ASSERT_TRUE(tovani::testing::waitUntil([&] { return client.inFlight == 1; }));
    // The home answer has arrived by now. Neither the home location nor the flag of the exit
    // lookup may show it.
    EXPECT_EQ(model->homeGeo(), std::nullopt);
    EXPECT_TRUE(model->resolvingGeo());

    clock.advance(5s);
    ASSERT_TRUE(tovani::testing::waitUntil([&] { return client.inFlight == 0; }));
    EXPECT_EQ(model->homeGeo(), std::nullopt);
    ASSERT_TRUE(model->exitGeo().has_value());
    EXPECT_EQ(model->exitGeo()->ip, kExit);
    EXPECT_EQ(resolving, (std::vector<bool>{true, false}));
    model.reset();
}

TEST_F(PollTest, ExitLookupReplacesARunningHomeLookup) {
    auto& model = makeModel(true);
    std::vector<bool> resolving;
    QObject::connect(&model, &AppCoreModel::resolvingGeoChanged,
                     [&] { resolving.push_back(model.resolvingGeo()); });
    backend.enqueue(kGeoPath, geoAnswer(kExit));
    model.startGeoLookup(false);
    // Stops 0.2 s short of the first attempt, so the home lookup is replaced before it has asked.
    // The single request counted below is the exit lookup's.
    clock.advance(1s);
    model.startGeoLookup(true);
    EXPECT_TRUE(model.resolvingGeo());
    settle();

    EXPECT_EQ(model.homeGeo(), std::nullopt);
    ASSERT_TRUE(model.exitGeo().has_value());
    EXPECT_EQ(model.exitGeo()->ip, kExit);
    EXPECT_EQ(geoRequests(), 1);
    EXPECT_EQ(resolving, (std::vector<bool>{true, false}));
}

// How the connect begins: with the application, from the link that started it,
// or by a press at a moment after start-up.
enum class ConnectStart { onLaunch, startupLink, press };

// A way to start a connect, with the geolocation answers around it and the home location that must
// be known once the tunnel is up.
struct HomeDuringConnectCase {
    std::string name;
    ConnectStart start;
    // Virtual time after start-up of the press.
    Millis pressAt;
    // The first geolocation answers; the rest tell where each request left,
    // inside or outside the tunnel.
    std::vector<Answer> scripted;
    // Nothing means that the connect came before a home location was found.
    std::optional<QString> home;
};

// GoogleTest calls this to print a failing parameter by its name instead of its bytes.
void PrintTo(const HomeDuringConnectCase& c, std::ostream* out) {
    *out << c.name;
}

class HomeDuringConnectTest : public PollTest,
                              public ::testing::WithParamInterface<HomeDuringConnectCase> {};

// A request while the tunnel runs leaves through it and shows the exit address.
TEST_P(HomeDuringConnectTest, TheHomeComesFromOutsideTheTunnel) {
    const HomeDuringConnectCase& c = GetParam();
    // Used when the queued answers have run out. It judges by the tunnel's state at the time of
    // the request, as a real service would see the address.
    backend.route("GET", kGeoPath, [this](const tovani::dev::RecordedRequest&) {
        return geoAnswer(tovani::platform::isActive(tunnel->status()) ? kExit : kHome);
    });
    for (const Answer& answer : c.scripted) {
        backend.enqueue(kGeoPath, answer);
    }
    storage.session = signIn();
    settings->setConnectOnLaunch(c.start == ConnectStart::onLaunch);
    auto& model = makeModel(true);
    if (c.start == ConnectStart::startupLink) {
        // Comes before bootstrap, as a link that starts the application does.
        model.handleURL(QStringLiteral("tovani://connect"));
    }
    std::vector<QString> homes;
    int askedWhileConnecting = 0;
    // Ends the recording with the test body, before the harness lets the rest run.
    const QObject listening;
    QObject::connect(&model, &AppCoreModel::homeGeoChanged, &listening,
                     [&] { homes.push_back(model.homeGeo() ? model.homeGeo()->ip : QString()); });
    QObject::connect(&backend, &tovani::dev::DevBackend::requestReceived, &listening,
                     [&](const tovani::dev::RecordedRequest& request) {
                         // A request during the connect may leave by either way, so its answer
                         // could not be assigned to a location.
                         if (request.path == kGeoPath && model.phase() == Phase::connecting) {
                             ++askedWhileConnecting;
                         }
                     });
    std::unique_ptr<tovani::platform::TimerHandle> press;
    if (c.start == ConnectStart::press) {
        // Scheduled before bootstrap begins, so the press counts from the start and can fall
        // between two steps of it.
        press = clock.schedule(c.pressAt, [&] { start(model.connect()); });
    }

    start(model.bootstrap());
    ASSERT_TRUE(runUntil([&] { return model.exitGeo().has_value() && !model.resolvingGeo(); }, 60s))
        << "no exit location";
    EXPECT_EQ(model.phase(), Phase::connected);
    EXPECT_EQ(model.exitGeo()->ip, kExit);
    EXPECT_EQ(model.homeGeo() ? std::optional<QString>(model.homeGeo()->ip) : std::nullopt, c.home);
    EXPECT_EQ(tunnel->count("start"), 1);
    EXPECT_EQ(askedWhileConnecting, 0);

    // Out of the tunnel again, the home lookup finds the home address.
    ASSERT_TRUE(run(model.disconnect()));
    ASSERT_TRUE(runUntil([&] { return model.homeGeo() && !model.resolvingGeo(); }, 60s));
    EXPECT_EQ(model.homeGeo()->ip, kHome);
    // Looks at each home location recorded, not just the last: the exit address must not have been
    // shown as home in between.
    EXPECT_EQ(std::count(homes.begin(), homes.end(), kExit), 0);
}

// With a launch or link connect the first home attempt, due at 1.2 s, would fall into the connect,
// so no home is known. In the retry case it would come at 1.2 + 2 = 3.2 s, after the press at 2 s.
// In the last case the answer at 1.2 s is stored before the press at 2 s.
INSTANTIATE_TEST_SUITE_P(
    StartUps, HomeDuringConnectTest,
    ::testing::Values(
        HomeDuringConnectCase{"ConnectOnLaunch", ConnectStart::onLaunch, 0ms, {}, std::nullopt},
        HomeDuringConnectCase{
            "StartUpConnectLink", ConnectStart::startupLink, 0ms, {}, std::nullopt},
        // The first attempt finds nothing; its retry, 2 s on, falls into the connect.
        HomeDuringConnectCase{"RetryAfterAPress",
                              ConnectStart::press,
                              2s,
                              {Answer::json(200, {{"success", false}})},
                              std::nullopt},
        // Asked at 1.2 s before the press, answered at 3 s after the tunnel came
        // up, by way of the tunnel.
        HomeDuringConnectCase{"AnswerArrivingDuringAPress",
                              ConnectStart::press,
                              1500ms,
                              {geoAnswer(kExit).after(1800ms)},
                              std::nullopt},
        // A home found before the press stays.
        HomeDuringConnectCase{"PressAfterTheHomeWasFound", ConnectStart::press, 2s, {}, kHome}),
    caseName<HomeDuringConnectCase>);

TEST_F(PollTest, ModelGoneDuringALookup) {
    makeModel(true);
    backend.enqueue(kGeoPath, geoAnswer(kExit).after(3s));
    model->startGeoLookup(true);
    ASSERT_TRUE(runUntil([&] { return geoRequests() == 1; }, 5s));
    // The answer is due 3 s after the request and now finds no model. A lookup that lived on would
    // ask again, so the count has to stay at one.
    model.reset();
    settle();
    EXPECT_EQ(geoRequests(), 1);
}

// Tries both ways into a lookup, the direct call and the change to connected. The phase still
// follows the tunnel; only the requests are held back.
TEST_F(PollTest, NoLookupWithoutAutomaticActivities) {
    auto& model = makeModel(false);
    model.startGeoLookup(true);
    EXPECT_FALSE(model.resolvingGeo());
    tunnel->setStatus(VpnStatus::connected);
    model.applyTunnelStatus();
    ASSERT_EQ(model.phase(), Phase::connected);
    EXPECT_FALSE(model.resolvingGeo());
    settle();
    EXPECT_EQ(geoRequests(), 0);
    EXPECT_EQ(model.exitGeo(), std::nullopt);
}

} // namespace
