/*
 * Runs the model's account flows against a scripted backend on a test clock: signing in, waiting
 * for a provisioned account, signing out, deletion, expiry and links that start a connect. Each
 * test sets up the stored state and the backend's answers, starts a flow and then checks the
 * model, the storage, the tunnel calls and the requests received. Flows that matter while
 * suspended are held in a StartedTask, others are run to their end. Tests that loop over cases
 * remove their signal connections or drop the model between rounds, so one case does not leak into
 * the next.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

#include "app-core/tests/core_model_harness.h"
#include "app-core/tests/started_task.h"

namespace tovani::app_core::testing {
namespace {

using tovani::testing::runSync;
using tovani::testing::StartedTask;

const QString kPollPath = QStringLiteral("/api/auth/provision/poll");
const QString kSubPath = QStringLiteral("/api/sub");
const QString kLogoutPath = QStringLiteral("/api/auth/logout");
const QString kDeletePath = QStringLiteral("/api/account/delete");

// A missing key, a value that is not text or an unreadable body gives the empty text, so a
// comparison with an expected value fails instead of crashing.
QString bodyText(const dev::RecordedRequest& request, const QString& key) {
    return QJsonDocument::fromJson(request.body).object().value(key).toString();
}

// Every message of the "vpn" category while it lives.
class VpnLogCapture {
public:
    // The list is shared by all captures, so it is emptied before the handler goes in; the
    // messages of an earlier capture would count otherwise.
    VpnLogCapture() {
        lines().clear();
        previous_ = qInstallMessageHandler(&VpnLogCapture::handle);
    }
    // Puts back the handler found at the start, so nested captures must end in the reverse order
    // of their creation.
    ~VpnLogCapture() { qInstallMessageHandler(previous_); }

    // Static because Qt takes a plain function as its message handler, which has no object to
    // write to.
    static QList<std::pair<QtMsgType, QString>>& lines() {
        static QList<std::pair<QtMsgType, QString>> captured;
        return captured;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        // Compares the characters, not the pointers. Messages of other categories are dropped
        // while the capture lives, as they are not passed on to the previous handler.
        if (QByteArrayView(context.category) == "vpn") {
            lines().append({type, text});
        }
    }
    QtMessageHandler previous_ = nullptr;
};

class AccountFlowsTest : public CoreModelTest {
protected:
    // A completed sign-in of `email` on the development backend.
    kit::AuthResult authResult(const QString& email) {
        const auto outcome = runSync(api->signInWithGoogle(
            QStringLiteral("tovani-dev-id-token:") + email, deviceId, deviceName, false));
        // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is
        // recorded here and the check below returns an empty result before std::get could throw.
        EXPECT_TRUE(outcome && std::holds_alternative<kit::AuthResult>(*outcome));
        if (!outcome || !std::holds_alternative<kit::AuthResult>(*outcome)) {
            return {};
        }
        return std::get<kit::AuthResult>(*outcome);
    }

    // Lets the model's work end, then starts over without a model or stored account.
    void dropModel() {
        // Comes before the model is destroyed, so work it started does not run on into the next
        // round.
        drain(30s);
        model.reset();
        // Also sets the counters for loads, saves and clears back, which lets each round expect
        // exact counts.
        storage = {};
    }

    double nowSeconds() const { return clock.secondsSince1970(); }

    // `expiresIn` counts from the test clock's present; a negative value gives a capability that
    // has already expired.
    kit::ProvisioningCapability capability(double expiresIn) const {
        return {QStringLiteral("prov-1"), QStringLiteral("secret-1"), deviceId,
                nowSeconds() + expiresIn, QStringLiteral("google")};
    }

    // Seconds after now at which each provisioning poll arrives.
    std::shared_ptr<QList<double>> recordPollTimes() {
        // Shared with the connected lambda, so the list stays valid for as long as either the test
        // or the connection holds it.
        auto times = std::make_shared<QList<double>>();
        const platform::Millis start = clock.now();
        QObject::connect(&backend, &dev::DevBackend::requestReceived, &backend,
                         [this, times, start](const dev::RecordedRequest& request) {
                             if (request.path == kPollPath) {
                                 times->append((clock.now() - start).count() / 1000.0);
                             }
                         });
        return times;
    }

    std::optional<kit::AuthResult> runPoll(const kit::ProvisioningCapability& capability) {
        StartedTask<std::optional<kit::AuthResult>> task(model->pollProvisioning(capability));
        EXPECT_TRUE(runUntil([&] { return task.done(); }, 600s));
        // A task that did not end within the limit has already failed the test above; reading its
        // value would not be possible, so an empty one is returned.
        return task.done() ? task.value() : std::nullopt;
    }
};

TEST_F(AccountFlowsTest, CompletingASignInStoresTheSessionAndSyncsWithTheBackend) {
    const kit::AuthResult result = authResult(QStringLiteral("new@example.com"));
    // Drops the sign-in's own requests, so the route request counted below can come from nothing
    // but the sync.
    backend.clearRequests();
    // Stored beforehand so the test can see that completing the sign-in removes it.
    storage.provisioning = capability(60);
    AppCoreModel& model = makeModel();
    ASSERT_FALSE(settings->onboarded());

    ASSERT_TRUE(run(model.completeSignIn(result, QStringLiteral("email"))));

    ASSERT_TRUE(model.session());
    EXPECT_EQ(model.session()->token, result.token);
    EXPECT_EQ(model.session()->accountId, result.accountId);
    EXPECT_EQ(model.session()->authMethod, QStringLiteral("email"));
    EXPECT_EQ(model.session()->email, result.email);
    EXPECT_EQ(storage.session, model.session());
    EXPECT_EQ(storage.provisioning, std::nullopt);
    EXPECT_TRUE(settings->onboarded());
    EXPECT_EQ(analytics->identified, QList<std::optional<QString>>{result.accountId});
    ASSERT_FALSE(analytics->events.isEmpty());
    EXPECT_EQ(analytics->events.first(),
              (RecordingAnalytics::Event{QStringLiteral("login"),
                                         {{QStringLiteral("method"), QStringLiteral("email")}}}));

    // The sync asked for routes with the new token and took them.
    const auto routes = backend.requests(kSubPath);
    ASSERT_EQ(routes.size(), 1);
    EXPECT_EQ(routes[0].header("Authorization"), "Bearer " + result.token.toUtf8());
    // Above zero once the answer to the sync has been applied to the session.
    EXPECT_GT(model.session()->lastGoodReceivedAt, 0);
}

TEST_F(AccountFlowsTest, TheSyncAfterASignInIgnoresTheBackOff) {
    const kit::AuthResult result = authResult(QStringLiteral("new@example.com"));
    AppCoreModel& model = makeModel();
    backend.script(kSubPath, dev::Answer::json(503, {{"error", "busy"}}, {{"Retry-After", "600"}}));
    ASSERT_TRUE(run(model.completeSignIn(result, QStringLiteral("google"))));
    // Makes sure the first sync did start a back-off; without one, the request counted below would
    // prove nothing.
    ASSERT_TRUE(model.backoff().isBackingOff(clock.date()));

    backend.clearScripts();
    backend.clearRequests();
    ASSERT_TRUE(run(model.completeSignIn(result, QStringLiteral("google"))));
    EXPECT_EQ(backend.requests(kSubPath).size(), 1);
    EXPECT_GT(model.session()->lastGoodReceivedAt, 0);
}

TEST_F(AccountFlowsTest, ASessionTheKeychainRefusesStaysInMemoryAndIsLogged) {
    AppCoreModel& model = makeModel();
    storage.saveSucceeds = false;
    const kit::Session session = signIn();
    int sessionChanges = 0;
    QObject::connect(&model, &AppCoreModel::sessionChanged, [&] { ++sessionChanges; });
    {
        // The capture has its own block so that the normal handler is back before the remaining
        // checks.
        VpnLogCapture log;
        // The task is not awaited: a QCoro task runs at once up to its first suspension, and the
        // checks below rely on the save and the log having happened by then.
        model.persistSession(session);
        ASSERT_EQ(VpnLogCapture::lines().size(), 1);
        EXPECT_EQ(VpnLogCapture::lines()[0].first, QtCriticalMsg);
        EXPECT_EQ(VpnLogCapture::lines()[0].second, QStringLiteral("session save failed"));
    }
    EXPECT_EQ(model.session(), session);
    // Listeners hear of the new session once, although it could not be stored.
    EXPECT_EQ(sessionChanges, 1);
    EXPECT_EQ(storage.saves, 1);
    EXPECT_EQ(storage.session, std::nullopt);
}

class ProvisioningWaitTest : public AccountFlowsTest {
protected:
    dev::LocalService::Options serviceOptions() const override {
        auto options = AccountFlowsTest::serviceOptions();
        // Two polls are answered as pending and the third brings the account.
        options.pendingPolls = 2;
        return options;
    }
};

TEST_F(ProvisioningWaitTest, APendingAccountBecomesASessionWhenTheBackendFinishesIt) {
    const auto outcome = runSync(api->signInWithGoogle(
        QStringLiteral("tovani-dev-id-token:pending@example.com"), deviceId, deviceName, false));
    // This address gives a capability instead of a finished sign-in, which is the starting point
    // of the wait.
    ASSERT_TRUE(outcome && std::holds_alternative<kit::ProvisioningCapability>(*outcome));
    const auto pending = std::get<kit::ProvisioningCapability>(*outcome);
    AppCoreModel& model = makeModel();
    const auto times = recordPollTimes();

    StartedTask<std::optional<kit::AuthResult>> poll(model.pollProvisioning(pending));
    // Stored before the first wait, so a restart can resume it.
    EXPECT_EQ(storage.provisioning, pending);
    ASSERT_TRUE(runUntil([&] { return poll.done(); }));
    ASSERT_TRUE(poll.value());
    // Pending answers do not lengthen the delay: polls at 2 and 4 s are pending, and the one at 6
    // s finishes.
    EXPECT_EQ(*times, (QList<double>{2, 4, 6}));
    EXPECT_EQ(storage.provisioning, std::nullopt);

    ASSERT_TRUE(run(model.completeSignIn(*poll.value(), pending.authMethod)));
    ASSERT_TRUE(model.session());
    EXPECT_EQ(model.session()->accountId, poll.value()->accountId);
    EXPECT_EQ(model.session()->authMethod, QStringLiteral("google"));
    EXPECT_EQ(model.session()->email, QStringLiteral("pending@example.com"));
    EXPECT_EQ(storage.session, model.session());
}

TEST_F(AccountFlowsTest, AnExpiredCapabilityEndsTheWaitButStaysStored) {
    // The wait goes on until 5 s after the expiry. At -5 that point is reached and nothing is
    // sent. At -4 one second is left, so a poll goes out 2 s later; by then the expiry is 6 s past
    // and the wait ends.
    const struct {
        const char* name;
        double expiresIn;
        QList<double> polls;
    } cases[] = {
        {"well past", -3600, {}},
        {"past the margin", -6, {}},
        {"at the margin", -5, {}},
        // One poll 2 s later, then the margin is gone.
        {"inside the margin", -4, {2}},
    };
    // A server error alone does not end the wait, so the margin is what decides in each case.
    backend.script(kPollPath, dev::Answer::json(500, {{"error", "oops"}}));
    makeModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied so that the capability found at the end must have been stored by this very call.
        storage.provisioning.reset();
        const auto times = recordPollTimes();
        const auto stale = capability(c.expiresIn);
        StartedTask<std::optional<kit::AuthResult>> poll(model->pollProvisioning(stale));
        // With no poll to make, the task ends without suspending, so it is done as soon as it has
        // been created.
        EXPECT_EQ(poll.done(), c.polls.isEmpty());
        ASSERT_TRUE(runUntil([&] { return poll.done(); }));
        EXPECT_EQ(poll.value(), std::nullopt);
        EXPECT_EQ(*times, c.polls);
        EXPECT_EQ(storage.provisioning, stale);
        // Removes every receiver of this signal, so the recorder of this round does not go on into
        // the next.
        QObject::disconnect(&backend, &dev::DevBackend::requestReceived, nullptr, nullptr);
    }
}

TEST_F(AccountFlowsTest, FailuresGrowTheDelayAndAPendingAnswerResetsIt) {
    // Fixes the random part of the delay at its upper end, which makes the times below exact.
    randomValue = 1;
    makeModel();
    const auto times = recordPollTimes();
    const QJsonObject signedIn{{"token", "tok-pending"},
                               {"config", "vless://00000000-0000-0000-0000-000000000000@a:443"},
                               {"account_id", "acct-pending"}};
    // Queued answers are used up one per poll in this order: three failures, one pending, one
    // failure, then the account.
    backend.enqueue(kPollPath, dev::Answer::json(500, {{"error", "oops"}}));
    backend.enqueue(kPollPath, dev::Answer::json(502, {{"error", "bad gateway"}}));
    backend.enqueue(kPollPath, dev::Answer::json(429, {{"error", "slow down"}}));
    backend.enqueue(kPollPath, dev::Answer::json(202, {{"provision_id", "prov-1"},
                                                       {"provision_secret", "secret-1"}}));
    backend.enqueue(kPollPath, dev::Answer::json(500, {{"error", "oops"}}));
    backend.enqueue(kPollPath, dev::Answer::json(200, signedIn));

    const auto result = runPoll(capability(100));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->accountId, QStringLiteral("acct-pending"));
    // 2 s for the first two attempts, then up to 4 and 8 s; the pending answer starts over.
    EXPECT_EQ(*times, (QList<double>{2, 4, 8, 16, 18, 20}));
    EXPECT_EQ(storage.provisioning, std::nullopt);
    // Each poll, also one after a failure or a pending answer, must carry the same id, secret and
    // device.
    for (const auto& request : backend.requests(kPollPath)) {
        EXPECT_EQ(bodyText(request, QStringLiteral("provision_id")), QStringLiteral("prov-1"));
        EXPECT_EQ(bodyText(request, QStringLiteral("provision_secret")),
                  QStringLiteral("secret-1"));
        EXPECT_EQ(bodyText(request, QStringLiteral("device_id")), deviceId);
    }
}

TEST_F(AccountFlowsTest, AWaitThatNeverEndsOnTheBackendGivesUpAtTheCapabilitysExpiry) {
    randomValue = 1;
    // The pending answer names an expiry far in the future, yet both waits end by the capability's
    // own. It expires at 10 s and the margin lasts until 15 s. At 14 s, or at 8 s when failing,
    // the wait is still open, so one more poll follows at 16 s and is the last.
    const struct {
        const char* name;
        dev::Answer answer;
        QList<double> polls;
    } cases[] = {
        {"still pending",
         dev::Answer::json(202, {{"provision_id", "prov-1"},
                                 {"provision_secret", "secret-1"},
                                 {"expires_at", 4'000'000'000.0}}),
         {2, 4, 6, 8, 10, 12, 14, 16}},
        {"failing", dev::Answer::json(500, {{"error", "oops"}}), {2, 4, 8, 16}},
    };
    makeModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.script(kPollPath, c.answer);
        const auto times = recordPollTimes();
        const auto waiting = capability(10);
        EXPECT_EQ(runPoll(waiting), std::nullopt);
        EXPECT_EQ(*times, c.polls);
        // Giving up over time keeps the capability in storage, unlike an answer that the creation
        // is unavailable.
        EXPECT_EQ(storage.provisioning, waiting);
        QObject::disconnect(&backend, &dev::DevBackend::requestReceived, nullptr, nullptr);
    }
}

TEST_F(AccountFlowsTest, AnUnavailableCreationEndsTheWaitAndForgetsTheCapability) {
    const struct {
        const char* name;
        // Empty means that nothing is scripted and the development backend gives its own answer.
        std::optional<dev::Answer> answer;
    } cases[] = {
        // The development backend does not know the capability.
        {"unknown", std::nullopt},
        {"unavailable", dev::Answer::json(503, {{"error", "unavailable"}})},
    };
    makeModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.clearScripts();
        if (c.answer) {
            backend.script(kPollPath, *c.answer);
        }
        const auto times = recordPollTimes();
        EXPECT_EQ(runPoll(capability(100)), std::nullopt);
        // One poll is enough: a 503 ends the wait at once, where 500, 502 and 429 lead to another
        // attempt.
        EXPECT_EQ(*times, QList<double>{2});
        // Removed, so that a restart does not resume a wait that cannot succeed.
        EXPECT_EQ(storage.provisioning, std::nullopt);
        QObject::disconnect(&backend, &dev::DevBackend::requestReceived, nullptr, nullptr);
    }
}

// What the model looked like when the logout request reached the backend.
struct AtLogout {
    // Each default is the opposite of what the test expects, so a logout request that does not
    // arrive fails all four checks.
    bool seen = false;
    Phase phase = Phase::connected;
    bool signedIn = true;
    bool tunnelRemoved = false;
};

TEST_F(AccountFlowsTest, SigningOutResetsTheAccountBeforeTellingTheBackend) {
    // The unreachable round shows that signing out ends, and resets the same things, when the
    // backend leaves the request unanswered.
    for (const bool reachable : {true, false}) {
        SCOPED_TRACE(reachable ? "backend reachable" : "backend unreachable");
        backend.clearScripts();
        // Set before the model starts, so bootstrap finds a running tunnel and the sign-out has a
        // connection to end.
        tunnel->setStatus(platform::VpnStatus::connected);
        settings->setOnboarded(true);
        // This and the exit country get values other than their defaults, otherwise their reset
        // could not be seen.
        settings->setNativeFailoverSequence(7);
        settings->setExitCountry(QStringLiteral("DE"));
        AppCoreModel& model = bootstrapSignedIn();
        ASSERT_EQ(model.phase(), Phase::connected);
        ASSERT_TRUE(model.connectedAt());
        // Copied now, because the session is gone by the time the request is checked.
        const QString token = model.session()->token;
        const qint64 intent = model.intent();
        const qint64 generation = model.syncGeneration();
        if (!reachable) {
            backend.script(kLogoutPath, dev::Answer::hang());
        }
        AtLogout atLogout;
        // The lambda refers to locals of this round by reference, so it must be disconnected
        // before the round ends.
        QObject::connect(&backend, &dev::DevBackend::requestReceived, &backend,
                         [&](const dev::RecordedRequest& request) {
                             if (request.path == kLogoutPath) {
                                 atLogout = {true, model.phase(), model.isSignedIn(),
                                             tunnel->calls.contains(QStringLiteral("remove"))};
                             }
                         });

        ASSERT_TRUE(run(model.signOut()));

        EXPECT_TRUE(atLogout.seen);
        EXPECT_EQ(atLogout.phase, Phase::disconnected);
        EXPECT_FALSE(atLogout.signedIn);
        EXPECT_TRUE(atLogout.tunnelRemoved);
        const auto logouts = backend.requests(kLogoutPath);
        ASSERT_EQ(logouts.size(), 1);
        EXPECT_EQ(bodyText(logouts[0], QStringLiteral("token")), token);

        EXPECT_FALSE(model.isSignedIn());
        EXPECT_EQ(model.phase(), Phase::disconnected);
        EXPECT_EQ(model.connectedAt(), std::nullopt);
        EXPECT_EQ(model.exitGeo(), std::nullopt);
        // A higher intent and sync generation make flows that were already under way see that they
        // are outdated.
        EXPECT_GT(model.intent(), intent);
        EXPECT_GT(model.syncGeneration(), generation);
        EXPECT_FALSE(tunnel->managerInstalled);
        EXPECT_EQ(storage.session, std::nullopt);
        EXPECT_EQ(storage.clears, 1);
        EXPECT_EQ(settings->nativeFailoverSequence(), 0);
        EXPECT_EQ(settings->exitCountry(), QString());
        // Onboarding belongs to the installation and not to the account, so it outlives the
        // sign-out.
        EXPECT_TRUE(settings->onboarded());
        EXPECT_EQ(analytics->identified.last(), std::nullopt);

        QObject::disconnect(&backend, &dev::DevBackend::requestReceived, nullptr, nullptr);
        dropModel();
        // dropModel leaves the tunnel alone; a new one starts without the recorded calls, so
        // "remove" from this round cannot satisfy the next.
        tunnel = std::make_shared<FakeAppTunnel>(clock);
    }
}

TEST_F(AccountFlowsTest, SigningOutWhileSignedOutSendsNothing) {
    AppCoreModel& model = makeModel();
    ASSERT_TRUE(run(model.bootstrap()));
    backend.clearRequests();
    ASSERT_TRUE(run(model.signOut()));
    EXPECT_TRUE(backend.requests(kLogoutPath).isEmpty());
    // The stored account is cleared even though none was signed in.
    EXPECT_EQ(storage.clears, 1);
}

TEST_F(AccountFlowsTest, DeletingTheAccountWhileSignedOutAsksNothing) {
    AppCoreModel& model = makeModel();
    StartedTask<bool> deletion(model.deleteAccount());
    // Without a session the task ends before its first suspension, so no clock needs to run.
    ASSERT_TRUE(deletion.done());
    EXPECT_FALSE(deletion.value());
    EXPECT_TRUE(backend.requests().isEmpty());
    // Unlike signing out, a deletion without an account leaves the storage untouched.
    EXPECT_EQ(storage.clears, 0);
}

TEST_F(AccountFlowsTest, ADeletedAccountIsResetHere) {
    settings->setOnboarded(true);
    AppCoreModel& model = bootstrapSignedIn();
    // A copy, since the model's own session is reset by the deletion and is still needed for the
    // comparisons.
    const kit::Session session = *model.session();

    StartedTask<bool> deletion(model.deleteAccount());
    ASSERT_TRUE(runUntil([&] { return deletion.done(); }));
    EXPECT_TRUE(deletion.value());

    const auto requests = backend.requests(kDeletePath);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(bodyText(requests[0], QStringLiteral("token")), session.token);
    EXPECT_FALSE(model.isSignedIn());
    EXPECT_EQ(storage.session, std::nullopt);
    EXPECT_EQ(storage.clears, 1);
    EXPECT_EQ(tunnel->count(QStringLiteral("remove")), 1);
    EXPECT_TRUE(settings->onboarded());
    // The backend forgot the account: the same person signing in gets a new one.
    EXPECT_NE(signIn().accountId, session.accountId);
}

TEST_F(AccountFlowsTest, ADeletionTheBackendRefusesChangesNothingHere) {
    const struct {
        const char* name;
        std::optional<dev::Answer> answer;
    } cases[] = {
        {"server error", dev::Answer::json(500, {{"error", "oops"}})},
        // The backend does not know the token.
        {"unauthorized", std::nullopt},
        {"no answer", dev::Answer::hang()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppCoreModel& model = bootstrapSignedIn();
        kit::Session session = *model.session();
        if (c.answer) {
            backend.script(kDeletePath, *c.answer);
        } else {
            // The changed token goes to the model and the storage alike, so the later comparisons
            // expect it in both.
            session.token = QStringLiteral("unknown-token");
            model.persistSession(session);
        }
        const qint64 intent = model.intent();

        StartedTask<bool> deletion(model.deleteAccount());
        ASSERT_TRUE(runUntil([&] { return deletion.done(); }));
        EXPECT_FALSE(deletion.value());
        EXPECT_EQ(backend.requests(kDeletePath).size(), 1);
        EXPECT_EQ(model.session(), session);
        EXPECT_EQ(storage.session, session);
        EXPECT_EQ(storage.clears, 0);
        EXPECT_EQ(tunnel->count(QStringLiteral("remove")), 0);
        // The intent is unchanged, so a refused deletion does not interrupt a connect that is
        // under way.
        EXPECT_EQ(model.intent(), intent);

        backend.clearScripts();
        dropModel();
    }
}

TEST_F(AccountFlowsTest, TheAccountResetForgetsTheExitNoticeAndTheSnooze) {
    settings->setExitCountry(QStringLiteral("DE"));
    AppCoreModel& model = bootstrapSignedIn();
    // One rate-limited answer sets both the notice and the snooze, which the two asserts confirm
    // before the reset is tested.
    model.applyLocationOutcome(
        kit::SubLocation{"DE", std::nullopt, false, kit::ExitLocationReason::rateLimited});
    ASSERT_EQ(model.exitNotice(), ExitNotice::rateLimited());
    ASSERT_TRUE(model.exitCountrySnoozeUntil());

    ASSERT_TRUE(run(model.clearLocalAccount()));

    EXPECT_EQ(model.exitNotice(), std::nullopt);
    EXPECT_EQ(model.exitCountrySnoozeUntil(), std::nullopt);
    // The next account asks for its own choice at once.
    settings->setExitCountry(QStringLiteral("NL"));
    EXPECT_EQ(model.requestedExitCountry(), QStringLiteral("NL"));
}

TEST_F(AccountFlowsTest, AnExpiredSessionSignsOutAndSaysSo) {
    settings->setOnboarded(true);
    AppCoreModel& model = bootstrapSignedIn();
    // Read beforehand because the test expects exactly one further request for the window, not a
    // fixed number.
    const int windowRequests = model.windowRequest();

    ASSERT_TRUE(run(model.handleSessionExpired()));

    EXPECT_EQ(model.alert(), AppAlert::sessionExpired());
    EXPECT_EQ(model.windowRequest(), windowRequests + 1);
    EXPECT_FALSE(model.isSignedIn());
    EXPECT_EQ(storage.clears, 1);
    EXPECT_TRUE(settings->onboarded());
    // Expiry is the backend's word: it is not told to log out.
    EXPECT_TRUE(backend.requests(kLogoutPath).isEmpty());
}

struct DeepLinkCase {
    // Becomes part of the test's name, where GoogleTest allows letters, digits and underscores but
    // no spaces.
    const char* name;
    const char* url;
    bool connects;
};

class DeepLinkTest : public AccountFlowsTest, public ::testing::WithParamInterface<DeepLinkCase> {};

TEST_P(DeepLinkTest, OnlyTheConnectRouteStartsAConnect) {
    AppCoreModel& model = bootstrapSignedIn();
    ASSERT_EQ(model.phase(), Phase::disconnected);
    const qint64 intent = model.intent();

    model.handleURL(QString::fromUtf8(GetParam().url));
    // Lets a start that was queued on the event loop run before the state is read.
    QCoreApplication::processEvents();

    // Either sign is enough, so the test need not wait for the connection to come up.
    const bool started = model.intent() != intent || model.phase() != Phase::disconnected;
    EXPECT_EQ(started, GetParam().connects);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, DeepLinkTest,
    ::testing::Values(
        DeepLinkCase{"AppHost", "tovani://connect", true},
        DeepLinkCase{"AppHostWithMore", "tovani://connect/x", true},
        DeepLinkCase{"WebGoPath", "https://www.example.com/go/connect", true},
        DeepLinkCase{"WebPath", "https://www.example.com/connect", true},
        DeepLinkCase{"WebRepeatedGo", "https://www.example.com/go/go/connect/", true},
        // Scheme and host compare as written, though URL parsers fold them to lower case.
        DeepLinkCase{"AppHostCapitalised", "tovani://Connect", false},
        DeepLinkCase{"AppSchemeUpperCase", "TOVANI://connect", false},
        DeepLinkCase{"AppSchemeCapitalised", "Tovani://connect", false},
        DeepLinkCase{"AppHostWithPortAndQuery", "tovani://connect:1/?a#b", true},
        DeepLinkCase{"WebSchemeCapitalised", "HTTPS://www.example.com/go/connect", true},
        DeepLinkCase{"WebPathCapitalised", "https://www.example.com/go/Connect", false},
        DeepLinkCase{"AppNoHost", "tovani://", false},
        DeepLinkCase{"AppPathWithoutHost", "tovani:///connect", false},
        DeepLinkCase{"AppOpaque", "tovani:connect", false},
        DeepLinkCase{"AppOtherRoute", "tovani://devices", false},
        DeepLinkCase{"WebHostOnly", "https://connect/", false},
        DeepLinkCase{"WebGoOnly", "https://www.example.com/go", false},
        DeepLinkCase{"WebOtherRoute", "https://www.example.com/go/devices/connect", false}),
    [](const ::testing::TestParamInfo<DeepLinkCase>& info) { return info.param.name; });

// A link that starts the app comes before bootstrap has read the account from
// the keychain: the latest one is kept and handled once the account is known.
TEST_F(AccountFlowsTest, ADeepLinkBeforeTheAccountIsReadIsHandledOnceItIs) {
    const struct {
        const char* what;
        bool signedIn;
        QStringList links;
        bool connects;
    } rows[] = {
        {"a connect link", true, {QStringLiteral("tovani://connect")}, true},
        {"two connect links, one connect",
         true,
         {QStringLiteral("tovani://connect"), QStringLiteral("tovani://connect")},
         true},
        {"the latest link is another route",
         true,
         {QStringLiteral("tovani://connect"), QStringLiteral("tovani://devices")},
         false},
        {"the latest link is a connect",
         true,
         {QStringLiteral("tovani://devices"), QStringLiteral("tovani://connect")},
         true},
        {"a signed-out start", false, {QStringLiteral("tovani://connect")}, false},
    };
    for (const auto& row : rows) {
        if (row.signedIn) {
            // Has to be stored before the model is made, as bootstrap reads the account from
            // there.
            storage.session = signIn();
        }
        platform::Completion<bool> keychainAnswers;
        // Holds bootstrap at the keychain read until the gate is completed, which keeps the
        // account unknown while the links arrive.
        storage.loadGate = keychainAnswers;
        AppCoreModel& model = makeModel();
        const auto booted = start(model.bootstrap());
        // The links come while bootstrap waits for the keychain.
        for (const auto& link : row.links) {
            model.handleURL(link);
            // Gives a link that is wrongly handled too early the time to show in the checks below.
            drain(5s);
        }
        EXPECT_EQ(storage.loads, 1) << row.what;
        EXPECT_FALSE(model.ready()) << row.what;
        EXPECT_EQ(model.intent(), 0) << row.what;
        EXPECT_EQ(model.phase(), Phase::disconnected) << row.what;

        keychainAnswers.complete(true);
        // Bootstrap may end while the connect it set off is still running, so both are waited for.
        ASSERT_TRUE(runUntil([&] { return *booted && !model.connecting(); })) << row.what;
        drain(5s);

        EXPECT_EQ(model.isSignedIn(), row.signedIn) << row.what;
        // Exactly one, also for two connect links: the later link replaces the kept one and does
        // not queue behind it.
        EXPECT_EQ(model.intent(), row.connects ? 1 : 0) << row.what;
        EXPECT_EQ(tunnel->count(QStringLiteral("start")), row.connects ? 1 : 0) << row.what;
        EXPECT_EQ(model.phase(), row.connects ? Phase::connected : Phase::disconnected) << row.what;

        dropModel();
        tunnel = std::make_shared<FakeAppTunnel>(clock);
    }
}

} // namespace
} // namespace tovani::app_core::testing
