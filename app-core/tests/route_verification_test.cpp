/*
 * Checks, on a virtual clock, how the model waits for the tunnel, sleeps, probes a route, lists
 * fallback configs and reconnects away from a transport. A test signs a model in with
 * modelWith(routedSession()), puts the tunnel in a state, scripts the backend's answers, and
 * starts one model call as a StartedTask. Pumping the clock then ends the task, and its result is
 * held against the virtual time it took, the requests that arrived and the tunnel's recorded
 * calls. Scripts and tunnel settings have to come before the task, which runs up to its first
 * suspension as soon as it is made.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app-core/tests/route_test_support.h"
#include "app-core/tests/started_task.h"

using namespace std::chrono_literals;
using tovani::app_core::AppCoreModel;
using tovani::app_core::testing::kFirstHost;
using tovani::app_core::testing::onHost;
using tovani::app_core::testing::routeAnswer;
using tovani::app_core::testing::RouteTest;
using tovani::dev::Answer;
using tovani::kit::RoutePolicy;
using tovani::kit::Session;
using tovani::platform::Millis;
using tovani::platform::VpnStatus;
using tovani::testing::StartedTask;

namespace {

// A probe attempt asks for the check first; the bulk path is asked for only once a check has
// passed, so its request count tells whether a probe got that far.
const QString kSub = QStringLiteral("/api/sub");
const QString kCheck = QStringLiteral("/generate_204");
const QString kBulk = QStringLiteral("/api/probe/bulk/v1");
const QString kBadLink = QStringLiteral("vless://not-a-usable-link");

// The "vpn" log lines written while it lives, passed on to the handler before it.
class VpnLogCapture {
public:
    // The static pointer is set before the handler goes in, so that the handler finds its object
    // from the first message on. Only one capture may live at a time, because there is one pointer
    // for all of them.
    VpnLogCapture() {
        current_ = this;
        previous_ = qInstallMessageHandler(&VpnLogCapture::handle);
    }
    // The earlier handler goes back first: with the pointer already null, this one would neither
    // record a message nor pass it on.
    ~VpnLogCapture() {
        qInstallMessageHandler(previous_);
        current_ = nullptr;
    }
    // A copy's destructor would put the old handler back and clear the pointer while the first
    // capture is still in use.
    VpnLogCapture(const VpnLogCapture&) = delete;
    VpnLogCapture& operator=(const VpnLogCapture&) = delete;

    QStringList lines;

private:
    // Static because Qt takes a plain function pointer, which cannot carry an object; the object
    // is reached through current_.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        // The category may be null, and the view makes this a comparison of text rather than of
        // pointers.
        if (current_ && context.category && QByteArrayView(context.category) == "vpn") {
            current_->lines.append(message);
        }
        if (current_ && current_->previous_) {
            current_->previous_(type, context, message);
        }
    }

    static inline VpnLogCapture* current_ = nullptr;
    QtMessageHandler previous_ = nullptr;
};

class RouteVerificationTest : public RouteTest {
protected:
    // Runs `task` to its end; how long it took on the virtual clock.
    template <typename T> Millis timed(StartedTask<T>& task, Millis limit = 60s) {
        // Time counts from this call, not from the start of the task, so a task that is already
        // done takes 0 ms. Running into the limit only records a failure and returns; value() may
        // be read only once done() holds, as it dereferences the stored result.
        const Millis startedAt = clock.now();
        EXPECT_TRUE(runUntil([&] { return task.done(); }, limit));
        return clock.now() - startedAt;
    }

    // The check requests' times from `since` on, relative to it.
    QList<Millis> checksSince(Millis since) const {
        // With `since` at 10000 ms, checks at 9000, 10000 and 11000 ms give 0 and 1000: a check at
        // the very start counts.
        QList<Millis> times;
        for (Millis at : arrivalsAt(kCheck)) {
            if (at >= since) {
                times.append(at - since);
            }
        }
        return times;
    }
};

TEST_F(RouteVerificationTest, WaitForTunnelTable) {
    struct Case {
        const char* name;
        VpnStatus status;
        bool connected;
        // In seconds, unlike the other times of a row.
        double timeout;
        // The tunnel reaches `later` after `after`.
        std::optional<std::pair<Millis, VpnStatus>> change;
        bool result;
        // Zero also demands that the wait is over before the clock moves at all. The upper bounds
        // leave up to 300 ms for the wait to notice a change or its deadline.
        Millis minTime;
        Millis maxTime;
    };
    // Waiting for down accepts both invalid and disconnected, but no state in between, so those
    // rows use up their whole second. In the last row the tunnel connects at 1050 ms, after the
    // deadline of 1000 ms but within the tolerated time, so the result must still be false.
    const std::vector<Case> cases{
        {"already connected", VpnStatus::connected, true, 15, {}, true, 0ms, 0ms},
        {"down accepts invalid", VpnStatus::invalid, false, 6, {}, true, 0ms, 0ms},
        {"down accepts disconnected", VpnStatus::disconnected, false, 6, {}, true, 0ms, 0ms},
        {"reasserting is not down", VpnStatus::reasserting, false, 1, {}, false, 1000ms, 1300ms},
        {"disconnecting is not down",
         VpnStatus::disconnecting,
         false,
         1,
         {},
         false,
         1000ms,
         1300ms},
        {"connects while waiting", VpnStatus::connecting, true, 15,
         std::pair{500ms, VpnStatus::connected}, true, 500ms, 800ms},
        {"connected after the deadline is too late", VpnStatus::connecting, true, 1,
         std::pair{1050ms, VpnStatus::connected}, false, 1000ms, 1300ms},
    };
    auto& model = modelWith(routedSession());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The status has to be in place before the task is made, as the wait looks at it at once.
        tunnel->setStatus(c.status);
        std::unique_ptr<tovani::platform::TimerHandle> change;
        if (c.change) {
            change = clock.schedule(
                c.change->first, [this, status = c.change->second] { tunnel->setStatus(status); });
        }
        StartedTask<bool> wait(model.waitForTunnel(c.connected, model.intent(), c.timeout));
        // A duration of 0 ms would not prove this: a task can suspend and resume without the
        // virtual clock moving.
        if (c.minTime == 0ms) {
            EXPECT_TRUE(wait.done()) << "without any suspension";
        }
        const Millis took = timed(wait);
        ASSERT_TRUE(wait.done());
        EXPECT_EQ(wait.value(), c.result);
        EXPECT_GE(took, c.minTime);
        EXPECT_LE(took, c.maxTime);
    }
}

TEST_F(RouteVerificationTest, DisconnectEndsAWaitWithinASlice) {
    auto& model = modelWith(routedSession());
    tunnel->setStatus(VpnStatus::connecting);
    StartedTask<bool> wait(model.waitForTunnel(true, model.intent(), 15));
    const Millis startedAt = clock.now();
    // Gets well into the wait, with about 14 s left, so that an end soon afterwards can only come
    // from the disconnect.
    ASSERT_TRUE(runUntil([&] { return clock.now() - startedAt >= 1s; }, 5s));
    ASSERT_FALSE(wait.done());

    const Millis disconnectAt = clock.now();
    const auto disconnecting = start(model.disconnect());
    ASSERT_TRUE(runUntil([&] { return wait.done(); }, 5s));

    EXPECT_FALSE(wait.value());
    EXPECT_LE(clock.now() - disconnectAt, 100ms);
    // The disconnect still uses the model, so it is run to its end before the fixture goes away.
    ASSERT_TRUE(runUntil([&] { return *disconnecting; }, 10s));
}

TEST_F(RouteVerificationTest, SleepEndsEarlyOnlyForAStaleIntent) {
    auto& model = modelWith(routedSession());
    const qint64 intent = model.intent();

    StartedTask<bool> none(model.sleep(intent, 0));
    StartedTask<bool> negative(model.sleep(intent, -1));
    // The intent is looked at even when there is no time to wait: zero seconds give true for the
    // current intent and false for another.
    StartedTask<bool> stale(model.sleep(intent - 1, 0));
    ASSERT_TRUE(none.done() && negative.done() && stale.done());
    EXPECT_TRUE(none.value());
    EXPECT_TRUE(negative.value());
    EXPECT_FALSE(stale.value());

    // Whole slices of 0.1 s: a quarter of a second takes three.
    StartedTask<bool> quarter(model.sleep(intent, 0.25));
    EXPECT_EQ(timed(quarter), 300ms);
    EXPECT_TRUE(quarter.value());
}

TEST_F(RouteVerificationTest, ProbeAttemptsFollowThePolicyAndTheDeadline) {
    struct Case {
        const char* name;
        std::optional<RoutePolicy> policy;
        Millis deadline;
        QList<Millis> checks;
    };
    // Two retries after the first attempt make three attempts, with a gap of 1.0 s between them.
    const RoutePolicy twoRetries{std::nullopt, std::nullopt, 2, 1.0};
    // The deadline shortens gaps but drops no attempt. With 1500 ms, the second check goes out at
    // 1000 and only 500 ms are left for the next gap, so the third goes out at 1500; with 0 ms all
    // three go out at once.
    const std::vector<Case> cases{
        {"one attempt without a policy", std::nullopt, 30s, {0ms}},
        {"retries a second apart", twoRetries, 30s, {0ms, 1000ms, 2000ms}},
        {"the gap shrinks to what is left", twoRetries, 1500ms, {0ms, 1000ms, 1500ms}},
        {"back to back after the deadline", twoRetries, 0ms, {0ms, 0ms, 0ms}},
    };
    const Session session = routedSession();
    auto& model = modelWith(session);
    tunnel->setStatus(VpnStatus::connected);
    // A scripted answer serves every check, and it comes without delay, so the times between
    // checks are the gaps alone.
    backend.script(kCheck, Answer::empty(503));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A row can start at the same virtual moment as the last check of the row before, which
        // checksSince would then count as its own.
        arrivals.clear();
        const Millis startedAt = clock.now();
        StartedTask<bool> probe(model.probeRoute(*session.configLink, c.policy,
                                                 clock.now() + c.deadline, model.intent()));
        timed(probe);
        ASSERT_TRUE(probe.done());
        EXPECT_FALSE(probe.value());
        EXPECT_EQ(checksSince(startedAt), c.checks);
    }
    EXPECT_EQ(requestCount(kBulk), 0);
}

TEST_F(RouteVerificationTest, ProbeSucceedsOnALaterAttempt) {
    const Session session = routedSession();
    auto& model = modelWith(session);
    tunnel->setStatus(VpnStatus::connected);
    // Only the first check gets this answer; the second gets the backend's usual one and passes
    // after a single gap.
    backend.enqueue(kCheck, Answer::empty(503));
    const RoutePolicy policy{std::nullopt, std::nullopt, 2, 1.0};

    VpnLogCapture log;

    StartedTask<bool> probe(
        model.probeRoute(*session.configLink, policy, clock.now() + 15s, model.intent()));
    const Millis took = timed(probe);

    EXPECT_TRUE(probe.value());
    EXPECT_EQ(took, 1000ms);
    EXPECT_EQ(requestCount(kBulk), 1);
    // The check that passed writes no line of its own. The space at the end of the payload line
    // stands before a reason, which is empty on success.
    EXPECT_EQ(log.lines,
              (QStringList{"probe cheap ok=false unreachable", "probe payload ok=true "}));
}

TEST_F(RouteVerificationTest, CheapProbeTimeoutComesFromThePolicyOrTheLink) {
    struct Case {
        const char* name;
        bool xhttp;
        std::optional<RoutePolicy> policy;
        Millis took;
    };
    // Without a policy the link decides: 2 s for Reality, 10 s for XHTTP. The last row uses the
    // XHTTP link too, so its 3 s show that the policy wins over the link.
    const std::vector<Case> cases{
        {"Reality without a policy", false, std::nullopt, 2s},
        {"TLS over XHTTP without a policy", true, std::nullopt, 10s},
        {"the policy's deadline", true, RoutePolicy{std::nullopt, 3.0, 0, 0}, 3s},
    };
    const Session session = routedSession();
    const QStringList links = devLinks(session);
    auto& model = modelWith(session);
    tunnel->setStatus(VpnStatus::connected);
    // With no answer coming, an attempt lasts exactly as long as its own timeout. No row has
    // retries, and the 15 s deadline is longer than any of the timeouts, so the time measured is
    // one timeout.
    backend.script(kCheck, Answer::hang());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartedTask<bool> probe(model.probeRoute(c.xhttp ? links[2] : links[0], c.policy,
                                                 clock.now() + 15s, model.intent()));
        const Millis took = timed(probe);
        ASSERT_TRUE(probe.done());
        EXPECT_FALSE(probe.value());
        EXPECT_GE(took, c.took);
        EXPECT_LE(took, c.took + 100ms);
    }
}

TEST_F(RouteVerificationTest, ProbeWithoutARunningEngineSendsNothing) {
    struct Case {
        const char* name;
        VpnStatus status;
        bool dead;
    };
    const std::vector<Case> cases{
        {"tunnel down", VpnStatus::disconnected, false},
        {"engine stopped in a connected tunnel", VpnStatus::connected, true},
    };
    const Session session = routedSession();
    auto& model = modelWith(session);
    const RoutePolicy policy{std::nullopt, std::nullopt, 2, 1.0};
    VpnLogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel->setStatus(c.status);
        // The tunnel must run the very config listed as dead, or the second row would have a
        // working engine.
        tunnel->config = model.makeConfig(*session.configLink);
        tunnel->deadConfigs = c.dead ? QStringList{tunnel->config} : QStringList{};
        StartedTask<bool> probe(
            model.probeRoute(*session.configLink, policy, clock.now() + 15s, model.intent()));
        const Millis took = timed(probe);
        EXPECT_FALSE(probe.value());
        // Every attempt is still made, the gaps included.
        EXPECT_EQ(took, 2000ms);
    }
    EXPECT_EQ(requestCount(kCheck), 0);
    EXPECT_EQ(requestCount(kBulk), 0);
    // An attempt without an engine is not logged either, unlike a check that was sent and failed.
    EXPECT_TRUE(log.lines.isEmpty());
}

TEST_F(RouteVerificationTest, FallbackConfigsSignedOutAreEmpty) {
    auto& model = modelWith(std::nullopt);
    EXPECT_TRUE(model.fallbackConfigs(QStringLiteral("vless://anything")).isEmpty());
}

TEST_F(RouteVerificationTest, FallbackConfigsSkipWhatDoesNotBuild) {
    Session session = routedSession();
    const QStringList links = devLinks(session);
    session.configCandidates = {links[0], kBadLink, links[1], links[2]};
    auto& model = modelWith(session);
    // Makes sure the link really does not build; otherwise the lists below would fail for another
    // reason.
    ASSERT_FALSE(model.tryMakeConfig(kBadLink));

    // The result holds built configs, not links, and leaves out the link in use. After links[0]
    // come links[1] and links[2]; after links[1] comes links[2], then the list wraps round to
    // links[0].
    EXPECT_EQ(model.fallbackConfigs(links[0]),
              (QStringList{model.makeConfig(links[1]), model.makeConfig(links[2])}));
    // Rotated to start after the link in use.
    EXPECT_EQ(model.fallbackConfigs(links[1]),
              (QStringList{model.makeConfig(links[2]), model.makeConfig(links[0])}));
}

// The reconnect stops the tunnel, waits for it to go down, asks for a route that avoids the given
// host and XHTTP, then brings up and probes the links of the answer until one works. Its result is
// that link, or none.
class ReconnectTest : public RouteVerificationTest {
protected:
    // Runs the reconnect of a connect whose XHTTP candidates all failed.
    StartedTask<std::optional<QString>> reconnect(AppCoreModel& model) {
        tunnel->setStatus(VpnStatus::connected);
        // Cleared last, so that the record holds nothing but the reconnect's own calls.
        tunnel->calls.clear();
        return StartedTask<std::optional<QString>>(
            model.reconnectAvoidingTransport(kFirstHost, model.intent()));
    }
};

TEST_F(ReconnectTest, SignedOutTouchesNothing) {
    auto& model = modelWith(std::nullopt);
    auto task = reconnect(model);
    timed(task);
    EXPECT_EQ(task.value(), std::nullopt);
    // The session is looked at before the tunnel is stopped, so a running tunnel stays up.
    EXPECT_TRUE(tunnel->calls.isEmpty());
    EXPECT_EQ(requestCount(kSub), 0);
}

TEST_F(ReconnectTest, RefusedRouteLeavesTheTunnelStopped) {
    settings->setExitCountry(QStringLiteral("US"));
    auto& model = modelWith(routedSession());
    backend.script(kSub, Answer::empty(429));

    auto task = reconnect(model);
    timed(task);

    EXPECT_EQ(task.value(), std::nullopt);
    EXPECT_EQ(tunnel->calls, QStringList{"stop"});
    EXPECT_EQ(tunnel->status(), VpnStatus::disconnected);
    const auto requests = backend.requests(kSub);
    // A refusal is final: the route is asked for once, without a retry.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].queryItem(u"avoid"), kFirstHost);
    // The caller passes only the host; the transport to avoid is the reconnect's own choice.
    EXPECT_EQ(requests[0].queryItem(u"avoid_transport"), QStringLiteral("xhttp"));
    EXPECT_EQ(requests[0].queryItem(u"country"), QStringLiteral("US"));
}

TEST_F(ReconnectTest, DisconnectDuringTheWaitForDownStartsNothing) {
    auto& model = modelWith(routedSession());
    // Without a delay the stop never completes, which holds the reconnect in its wait for down.
    tunnel->stopDelay.reset();

    auto task = reconnect(model);
    const Millis startedAt = clock.now();
    ASSERT_TRUE(runUntil([&] { return clock.now() - startedAt >= 1s; }, 5s));
    ASSERT_FALSE(task.done());
    const auto disconnecting = start(model.disconnect());
    timed(task);
    ASSERT_TRUE(runUntil([&] { return *disconnecting; }, 10s));

    EXPECT_EQ(task.value(), std::nullopt);
    // Going on after the wait would bring the tunnel up again behind the disconnect.
    EXPECT_EQ(tunnel->count("start"), 0);
    EXPECT_EQ(tunnel->count("reload"), 0);
}

TEST_F(ReconnectTest, FirstLinkThatBuildsStartsTheStoppedTunnel) {
    Session session = routedSession();
    const QStringList links = devLinks(session);
    auto& model = modelWith(session);
    // The unusable link is both the primary and the first of the list, so the reconnect has to
    // pass over it to reach links[1].
    backend.script(kSub, routeAnswer(kBadLink, {kBadLink, links[1], links[0]},
                                     QStringLiteral("diag_reconnect_0123456789")));

    auto task = reconnect(model);
    timed(task);

    EXPECT_EQ(task.value(), links[1]);
    EXPECT_EQ(tunnel->calls, (QStringList{"stop", "start"}));
    EXPECT_EQ(tunnel->config, model.makeConfig(links[1]));
    EXPECT_EQ(tunnel->fallbacks, QStringList{model.makeConfig(links[0])});
    EXPECT_EQ(tunnel->onDemand, settings->alwaysOn());
    ASSERT_TRUE(storage.session);
    EXPECT_EQ(storage.session->configLink, links[1]);
    // The link in use moves to the front and the others keep their order. The unusable link stays
    // in the session and is left out only of the fallbacks given to the tunnel.
    EXPECT_EQ(storage.session->configCandidates, (QStringList{links[1], kBadLink, links[0]}));
    // A report would be sent on the side, so it gets time to arrive before its absence is checked.
    // The answer carries a diagnostic id, and still a reconnect reports no outcome.
    settle();
    EXPECT_TRUE(backend.requests(QStringLiteral("/api/route/outcome")).isEmpty());
}

TEST_F(ReconnectTest, FailedLinkIsFollowedByTheNextOneByReload) {
    Session session = routedSession();
    const QStringList links = devLinks(session);
    const QString other = onHost(links[0], QStringLiteral("de3.edge.tovani.test"));
    auto& model = modelWith(session);
    backend.script(kSub, routeAnswer(links[0], {links[0], other},
                                     QStringLiteral("diag_reconnect_0123456789")));
    // The tunnel comes up on this config but its engine is stopped, so the probe fails although
    // the status is connected.
    tunnel->deadConfigs = {model.makeConfig(links[0])};

    auto task = reconnect(model);
    timed(task);

    EXPECT_EQ(task.value(), other);
    // The next link goes into the running tunnel by a reload, without another stop and start.
    EXPECT_EQ(tunnel->calls, (QStringList{"stop", "start", "reload"}));
    EXPECT_EQ(tunnel->config, model.makeConfig(other));
    // The failed link is not dropped: it follows the one in use as its fallback.
    EXPECT_EQ(tunnel->fallbacks, QStringList{model.makeConfig(links[0])});
    ASSERT_TRUE(storage.session);
    EXPECT_EQ(storage.session->configLink, other);
    settle();
    EXPECT_TRUE(backend.requests(QStringLiteral("/api/route/outcome")).isEmpty());
}

} // namespace

namespace {

enum class Stall { stop, start, probes };

struct BoundCase {
    std::string name;
    Stall stall;
    // From the call (stop) or from the route's answer (start, probes).
    Millis bound;
};

// Found by GoogleTest through the type's namespace, so that a failure shows the case's name
// instead of its bytes.
void PrintTo(const BoundCase& c, std::ostream* out) {
    *out << c.name;
}

class ReconnectBoundTest : public ReconnectTest, public ::testing::WithParamInterface<BoundCase> {};

// Each wait of the reconnect ends at its own bound: 5 s for the old tunnel to
// go down, 15 s for the new one to come up, and 15 s of probing from the
// route's answer on.
TEST_P(ReconnectBoundTest, EachWaitEndsAtItsBound) {
    const BoundCase& c = GetParam();
    const Session session = routedSession();
    const QStringList links = devLinks(session);
    auto& model = modelWith(session);
    switch (c.stall) {
    case Stall::stop:
        tunnel->stopDelay.reset();
        break;
    case Stall::start:
        // The start never reaches connected, so the wait for the new tunnel runs to its bound.
        tunnel->connectDelay.reset();
        break;
    case Stall::probes:
        // Each link takes 11 s of attempts and gaps: the window cuts the second one short.
        backend.script(
            kSub,
            Answer::json(200, {{"config", links[0]},
                               {"configs", QJsonArray{links[0], links[1]}},
                               {"route_policy",
                                QJsonObject{{"version", 1},
                                            {"probe", QJsonObject{{"deadline_ms", 5000},
                                                                  {"retries", 3},
                                                                  {"retry_gap_ms", 3000}}}}}}));
        // No link may pass a probe, or the reconnect would end early with a result.
        for (const QString& link : links) {
            tunnel->deadConfigs.append(model.makeConfig(link));
        }
        break;
    }

    auto task = reconnect(model);
    const Millis calledAt = clock.now();
    timed(task);

    // When the old tunnel does not go down, the reconnect goes on to ask for a route after its 5
    // s, so its result says nothing about that wait and is left unchecked.
    if (c.stall != Stall::stop) {
        EXPECT_EQ(task.value(), std::nullopt);
    }
    const auto asked = arrivalsAt(kSub);
    ASSERT_EQ(asked.size(), 1);
    // The request for the route splits the call in two: the wait for down lies before it, the
    // waits for the new tunnel and its probes after it.
    const Millis measured =
        c.stall == Stall::stop ? asked.front() - calledAt : clock.now() - asked.front();
    EXPECT_GE(measured, c.bound);
    EXPECT_LE(measured, c.bound + 250ms);
}

INSTANTIATE_TEST_SUITE_P(Waits, ReconnectBoundTest,
                         ::testing::Values(BoundCase{"TunnelNeverGoesDown", Stall::stop, 5s},
                                           BoundCase{"TunnelNeverComesUp", Stall::start, 15s},
                                           BoundCase{"EveryProbeFails", Stall::probes, 15s}),
                         [](const ::testing::TestParamInfo<BoundCase>& info) {
                             // Names must be unique and hold only letters, digits and underscores,
                             // as they become part of the test names.
                             return info.param.name;
                         });

} // namespace
