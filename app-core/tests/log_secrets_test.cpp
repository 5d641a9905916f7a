/*
 * Runs sign-in, session storage, configuration building and a tunnel with logging fully on, then
 * searches what was written for the secrets those steps used. The fixture catches Qt messages
 * through a handler and standard error through a redirected descriptor, which the provider program
 * inherits. Each test collects its secrets while it goes and ends in expectNoLeaks, which closes
 * the capture before it reads. Markers that must be in the logs guard against a pass on an empty
 * capture.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include "app-core/tests/engine_sandbox.h"
#include "app-core/tunnel_controller.h"
#include "dev/dev_backend.h"
#include "dev/local_service.h"
#include "kit/api/api_client.h"
#include "kit/account/keychain.h"
#include "kit/account/session.h"
#include "kit/account/session_store.h"
#include "kit/route/vless_link.h"
#include "kit/route/xray_config_builder.h"
#include "platform/netext/linux/linux_vpn_system.h"
#include "platform/testing/memory_keychain.h"
#include "platform/runtime/real_clock.h"
#include "platform/runtime/secure_random.h"
#include "platform/keychain/system_keychain.h"
#include "tunnel-shared/xray_runtime_config.h"
#include "testsupport/provider_sandbox.h"
#include "testsupport/log_capture.h"
#include "testsupport/run_sync.h"

using namespace std::chrono_literals;
using namespace tovani;
using kit::APIClient;
using kit::AuthResult;
using kit::ProvisioningCapability;
using platform::VpnStatus;
using tovani::testing::LogCapture;
using tovani::testing::runSync;
using tovani::testing::secretForms;
using tovani::testing::waitUntil;

namespace {

// Answers the controller's activation callback with true at once, so that the test needs no user.
QCoro::Task<bool> activated() {
    co_return true;
}

// Signs in, stores the session, fetches routes, builds configurations and runs a tunnel
// through the real provider program (simulated engine) with every log category on, and
// checks that no token, link user id or configuration text reaches the log: neither this
// process's messages nor what the provider program writes to its standard error.
class LogSecretsTest : public ::testing::Test, protected tovani::testing::ProviderSandbox {
protected:
    void SetUp() override {
        ASSERT_TRUE(isValid() && stderrCopy.isValid());
        // Kept for TearDown, because the environment belongs to the whole process and later tests
        // would inherit the change.
        savedRules = qgetenv("QT_LOGGING_RULES");
        // The provider program inherits this, and the redirected standard error below.
        qputenv("QT_LOGGING_RULES", "*=true");
        // All but the in-process development backend's server, which the app does not have.
        QLoggingCategory::setFilterRules(QStringLiteral("*=true\nqt.httpserver*=false"));
        // Lines kept from an earlier test in this process could hold the marker or a match that is
        // not this test's.
        LogCapture::clear();
        previousHandler = qInstallMessageHandler(LogCapture::handler);
        // Keeps the original standard error open under another number. Without it stopCapture
        // could not bring it back after dup2 has replaced it.
        savedStderr = ::dup(STDERR_FILENO);
        const QByteArray stderrPath = stderrCopy.filePath(QStringLiteral("stderr")).toLocal8Bit();
        const int file = ::open(stderrPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(file, 0);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
        // Comes last, so that the capture already stands when the backend begins to serve.
        ASSERT_TRUE(backend.listen());
    }

    // Stops the capture again for a test that an ASSERT ended before expectNoLeaks. The two items
    // are removed because the tests write into the system keychain, where they would outlive the
    // process.
    void TearDown() override {
        stopCapture();
        platform::systemKeychain().remove(
            kit::Keychain::query(kit::SessionStore::sessionAccount(), accessGroup));
        platform::systemKeychain().remove(
            kit::Keychain::query(kit::SessionStore::provisioningAccount(), accessGroup));
        qputenv("QT_LOGGING_RULES", savedRules);
    }

    // Puts standard error, the message handler and the filter rules back. It may run twice, as it
    // does when expectNoLeaks is followed by TearDown: -1 and nullptr mark what is already
    // restored. The flush has to precede dup2, or buffered text would land in the restored
    // standard error instead of the file.
    void stopCapture() {
        if (savedStderr >= 0) {
            ::fflush(stderr);
            ::dup2(savedStderr, STDERR_FILENO);
            ::close(savedStderr);
            savedStderr = -1;
        }
        if (previousHandler) {
            qInstallMessageHandler(previousHandler);
            previousHandler = nullptr;
        }
        QLoggingCategory::setFilterRules(QString());
    }

    // Waits up to 20 s for the task. A timeout is recorded as a failure and gives a default value,
    // so the caller goes on; T therefore needs a default constructor.
    template <typename T> T run(QCoro::Task<T> task) {
        auto result = runSync(std::move(task), 20s);
        EXPECT_TRUE(result.has_value());
        return result ? std::move(*result) : T{};
    }
    void run(QCoro::Task<void> task) { EXPECT_TRUE(runSync(std::move(task), 20s)); }

    // Eight random bytes give 16 hex digits, which keeps the keychain items of parallel runs
    // apart. Without random bytes the suffix is the hex of "x", that is 78.
    static QString uniqueGroup() {
        const auto bytes = platform::secureRandomBytes(8);
        return QStringLiteral("tovani-log-test-") +
               QString::fromLatin1(bytes.value_or("x").toHex());
    }

    // Every line that carries one of `secrets` in any of its forms.
    static QStringList leaks(const QStringList& lines, const QStringList& secrets) {
        // A line that matches several secrets or forms is listed once for each, so the list shows
        // that something leaked, not how many lines did.
        QStringList found;
        for (const QString& secret : secrets) {
            for (const QString& form : secretForms(secret)) {
                for (const QString& line : lines) {
                    if (line.contains(form)) {
                        found.append(line);
                    }
                }
            }
        }
        return found;
    }

    // A file that cannot be opened gives an empty list, just like one without leaks. The caller
    // has to prove separately that the output was there.
    static QStringList linesOf(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split(u'\n')
                                              : QStringList();
    }

    // Stops the capture and checks this process's log and standard error, and
    // the provider's output in `providerLog`; `marker` shows that the capture worked.
    void expectNoLeaks(QStringList secrets, const QString& marker, const QString& providerLog) {
        // Has to come before the reading, since it flushes what is still buffered into the file.
        stopCapture();

        const QStringList providerLines = linesOf(providerLog);
        // The provider's own start message proves that its log was written and read; an empty log
        // would pass the search below.
        EXPECT_FALSE(providerLines.filter(QStringLiteral("simulated tunnel engine")).isEmpty());
        // The provider can write to the inherited standard error as well as to its log, so both
        // are searched together.
        const QStringList providerOutput =
            linesOf(stderrCopy.filePath(QStringLiteral("stderr"))) + providerLines;
        const QStringList log = LogCapture::lines();
        EXPECT_FALSE(log.filter(marker).isEmpty());

        // Every line contains the empty text, so one empty secret would report the whole log.
        secrets.removeAll(QString());
        EXPECT_TRUE(leaks(log, secrets).isEmpty()) << "in this process's log:\n"
                                                   << leaks(log, secrets).join(u'\n').toStdString();
        EXPECT_TRUE(leaks(providerOutput, secrets).isEmpty())
            << "in the provider's output:\n"
            << leaks(providerOutput, secrets).join(u'\n').toStdString();
    }

    QTemporaryDir stderrCopy;
    QByteArray savedRules;
    QtMessageHandler previousHandler = nullptr;
    // The duplicate of the original standard error, or -1 while nothing is redirected.
    int savedStderr = -1;
    const QString accessGroup = uniqueGroup();
    dev::DevBackend backend;
    // Works on the backend, so it is declared after it and destroyed before it.
    dev::LocalService service{backend, platform::RealClock::shared(), {}};
};

// Walks through the client, the stores and the tunnel controller one by one, without the core
// model, and adds each secret as soon as it is known.
TEST_F(LogSecretsTest, NoTokenLinkUserIdOrConfigurationReachesTheLog) {
    const auto keychain = kit::KeychainOperations::system();
    APIClient client({backend.baseUrl()});
    QStringList secrets;

    // Sign-in, through the provisioning of a new account.
    const QString email = QStringLiteral("log.test@example.com");
    EXPECT_EQ(run(client.startEmailSignIn(email)), std::nullopt);
    // The local service hands over the code that the user would read in the mail.
    const auto code = service.lastEmailCode(email);
    ASSERT_TRUE(code);
    secrets.append(*code);
    kit::AuthOutcome outcome = run(client.verifyEmailCode(email, *code, QStringLiteral("dev-log"),
                                                          QStringLiteral("Mac"), false));
    // Goes on until the answer is an account instead of a capability. The limit lets five polls
    // pass and fails the test on a sixth, so a service that stays pending cannot loop for ever.
    for (int polls = 0; std::holds_alternative<ProvisioningCapability>(outcome); ++polls) {
        ASSERT_LT(polls, 5);
        // Copied out, because the poll below overwrites the outcome it came from.
        const auto capability = std::get<ProvisioningCapability>(outcome);
        secrets.append(capability.secret);
        kit::SessionStore::saveProvisioning(capability, accessGroup, keychain);
        EXPECT_EQ(kit::SessionStore::loadProvisioning(accessGroup, keychain), capability);
        outcome = run(client.pollProvisioning(capability));
    }
    ASSERT_TRUE(std::holds_alternative<AuthResult>(outcome));
    const AuthResult auth = std::get<AuthResult>(outcome);
    secrets.append(auth.token);

    // The session store, including an item it cannot read.
    ASSERT_TRUE(kit::Keychain::write(auth.token.toUtf8() + "{not json",
                                     kit::SessionStore::sessionAccount(), accessGroup, keychain));
    // The item begins with the real token and then breaks off as JSON. The load has to report it
    // without quoting its content.
    EXPECT_EQ(kit::SessionStore::load(accessGroup, keychain), std::nullopt);
    kit::Session session(auth, QStringLiteral("email"));

    // Routes, and the account's other answers.
    const kit::SubSnapshot snapshot = run(client.fetchSubSnapshot(
        auth.token, QStringLiteral("wifi"), 1, std::nullopt, std::nullopt, QString(), false));
    ASSERT_EQ(snapshot.status, 200);
    session.apply(snapshot, std::nullopt, platform::RealClock::shared());
    ASSERT_TRUE(kit::SessionStore::save(session, accessGroup, keychain));
    EXPECT_EQ(kit::SessionStore::load(accessGroup, keychain), session);
    run(client.fetchDevices(auth.token));
    run(client.fetchGeo());
    run(client.fetchExitLocations(auth.token, QStringLiteral("DE"), QStringLiteral("en")));
    if (snapshot.routePolicy && snapshot.routePolicy->diagnosticContextId) {
        run(client.reportRouteOutcome(auth.token, *snapshot.routePolicy->diagnosticContextId, 0,
                                      true));
    }

    // Links and their configurations, and a link that builds none.
    const kit::RoutingOptions routing{
        QStringLiteral("DE"), {QStringLiteral("example.org")}, {backend.baseUrl()}};
    const kit::XrayConfigBuilder::FixedRoutes fixed{
        {QUrl(QStringLiteral("https://bulk.example.net/payload"))},
        tunnel_shared::XrayRuntimeConfig::privateNetworks()};
    QStringList configs;
    QString userId;
    for (const QString& link : session.configCandidates) {
        const auto parsed = kit::VlessLink::parse(link);
        ASSERT_TRUE(parsed);
        // After the loop this holds the id of the last link, which the link without a key reuses
        // below.
        userId = parsed->uuid();
        secrets << link << userId;
        configs.append(kit::XrayConfigBuilder::build(link, routing, fixed));
    }
    // The tunnel part takes the first and the last configuration, which an empty list does not
    // have.
    ASSERT_FALSE(configs.isEmpty());
    secrets << configs;
    const QString withoutKey =
        QStringLiteral("vless://%1@host.example?security=reality").arg(userId);
    // The failing link carries a real user id, so an error path that logged its input would be
    // found too.
    EXPECT_THROW(kit::XrayConfigBuilder::build(withoutKey, routing, fixed), kit::XrayConfigError);

    // The tunnel: connect, poll, disconnect.
    platform::LinuxVpnSystem::Options options;
    options.dataFolder = data.path();
    options.runtimeFolder = runtimeFolder();
    options.providerProgram = QStringLiteral(TOVANI_TUNNEL_PROGRAM);
    options.helperLog = helperLog();
    platform::LinuxVpnSystem system(options);
    platform::MemoryKeychain vaultKeychain;
    // Works on the system and the clock it is given, so the system and the vault's keychain are
    // declared before it and outlive it.
    app_core::TunnelController controller(
        system, platform::RealClock::shared(),
        tunnel_shared::SharedVpnStateVault(vaultKeychain, std::nullopt),
        QStringLiteral("app.tovani.Tovani.SystemTunnel"), [] { return activated(); });
    ASSERT_TRUE(run(controller.prepare()));
    // The first configuration starts the tunnel and the others stand by: with three of them, the
    // second and third are the fallbacks.
    const QStringList fallbacks = configs.mid(1);
    const auto started = run(controller.start(configs.first(), fallbacks, false));
    // The result is an error if there is one, so an empty result means the start was accepted.
    // Whether the tunnel is up shows only in the status below.
    ASSERT_FALSE(started) << app_core::localizedDescription(*started).toStdString();
    ASSERT_TRUE(waitUntil([&] { return controller.status() == VpnStatus::connected; }, 20s));
    EXPECT_TRUE(run(controller.isRunning()));
    EXPECT_EQ(run(controller.activeConfig()), configs.first());
    // The answers do not matter here. The calls are made so that their messages pass through both
    // processes with logging on.
    run(controller.trafficBytes());
    run(controller.blockedBytes());
    run(controller.failoverEvents(0));
    run(controller.reload(configs.last(), configs));
    run(controller.setFallbacks(configs));
    run(controller.stop());
    EXPECT_TRUE(waitUntil([&] { return controller.status() == VpnStatus::disconnected; }, 20s));
    run(controller.remove());
    // QDir::System takes in sockets and FIFOs, which a plain listing leaves out. Waiting for them
    // to go lets the provider finish before its output is read.
    EXPECT_TRUE(waitUntil([&] { return QDir(runtimeFolder()).isEmpty(QDir::System); }, 20s));

    run(client.logout(auth.token));
    // The unreadable session item was reported.
    expectNoLeaks(secrets, QStringLiteral("keychain: "), helperLog());
}

// Takes the same search through the core model, whose flows log on their own account. The engine
// sandbox brings its own provider and log, so that log is the one searched.
TEST_F(LogSecretsTest, CoreModelFlowsLogNoSecret) {
    app_core::testing::EngineSandbox engine(QStringLiteral(TOVANI_TUNNEL_PROGRAM));
    ASSERT_TRUE(engine.isReady());
    auto& model = *engine.model;
    run(model.bootstrap());

    ASSERT_TRUE(engine.signIn(QStringLiteral("model.log@example.com")));

    // Allowed 40 s instead of the 20 s of run, and its result is not looked at: the phase below
    // fails the test if the connect did not get there.
    runSync(model.connect(), 40s);
    ASSERT_EQ(model.phase(), app_core::Phase::connected);
    int ticks = 0;
    model.onConnectedTick = [&](double) {
        ++ticks;
    };
    // Two ticks mean that the periodic poll has run against the live tunnel and could log what it
    // read.
    EXPECT_TRUE(waitUntil([&] { return ticks >= 2; }, 10s));
    run(model.sync(true));

    // Collected while the session still exists, before the sign-out below.
    QStringList secrets{model.session()->token};
    for (const QString& link : model.session()->configCandidates) {
        secrets << link << kit::VlessLink(link).uuid();
        // A link that gives no configuration has no configuration text to look for.
        if (const auto config = model.tryMakeConfig(link)) {
            secrets << *config;
        }
    }
    run(model.disconnect());
    run(model.signOut());
    expectNoLeaks(secrets, QStringLiteral("vpn: probe"), engine.helperLog());
}

} // namespace
