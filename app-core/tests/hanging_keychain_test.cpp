#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>

#include "app-core/app_core_model.h"
#include "app-core/tests/fake_app_tunnel.h"
#include "platform/runtime/async.h"
#include "platform/desktop/defaults.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/rerun_test.h"
#include "testsupport/run_sync.h"

namespace tovani::app_core {
namespace {

using namespace std::chrono_literals;
using tovani::testing::waitUntil;

// Set for the copy of this test that runs on a session bus of its own.
constexpr auto kPrivateBusVariable = "TOVANI_TEST_PRIVATE_BUS";

// A session bus with no activatable services, so that nothing starts a real
// secret service on it when the silent one goes away.
constexpr auto kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A hung secret service would freeze the loop for the keychain's whole
// time-out (a minute); the bound leaves room for a loaded machine.
constexpr auto kResponsiveBound = 500ms;

// Runs this test again on a private session bus and checks that it passed there.
void runOnPrivateBus() {
    const QString runner = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
    if (runner.isEmpty()) {
        GTEST_SKIP() << "dbus-run-session is not installed";
    }
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFile config(folder.filePath(QStringLiteral("bus.conf")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(kBusConfig);
    config.close();

    tovani::testing::rerunCurrentTest(
        runner, {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--")},
        kPrivateBusVariable, 100s);
}

// The longest time the event loop did not turn while `duration` passed.
std::chrono::milliseconds longestStall(std::chrono::milliseconds duration) {
    constexpr auto kPeriod = 5ms;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = std::chrono::steady_clock::now();
        longest = std::max(longest, now - last - kPeriod);
        last = now;
    });
    tick.start(kPeriod);
    waitUntil([] { return false; }, duration);
    longest = std::max(longest, std::chrono::steady_clock::now() - last - kPeriod);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

// The application's own session storage, over a secret service that takes
// every call and answers none until it goes away.
class HangingKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qEnvironmentVariableIsSet(kPrivateBusVariable)) {
            return;
        }
        ASSERT_TRUE(folder.isValid());
        settings = std::make_shared<AppSettings>(
            std::make_shared<platform::Defaults>(folder.filePath(QStringLiteral("defaults.json"))),
            std::nullopt, false);
        AppCoreModel::Environment environment;
        environment.clock = &clock;
        model = std::make_unique<AppCoreModel>(
            settings, tunnel, api, AppSessionStorage::live(),
            kit::DeviceIdentity{QStringLiteral("00112233445566778899aabbccddeeff"),
                                QStringLiteral("Test · 0011")},
            nullptr, SystemEvents::none(), false, environment);
    }

    void TearDown() override { stopService(); }

    void startService() {
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QStringLiteral(TOVANI_SILENT_SECRET_SERVICE), QStringList());
        ASSERT_TRUE(service.waitForReadyRead(10'000)) << "the silent secret service did not start";
        ASSERT_EQ(service.readLine().trimmed(), "ready");
    }

    void stopService() {
        if (service.state() != QProcess::NotRunning) {
            service.kill();
            service.waitForFinished(10'000);
        }
    }

    QTemporaryDir folder;
    platform::VirtualClock clock;
    std::shared_ptr<testing::FakeAppTunnel> tunnel =
        std::make_shared<testing::FakeAppTunnel>(clock);
    // Nothing listens there: the sync after a sign-in fails at once.
    kit::APIClient api{QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:9"))}, nullptr, clock};
    std::shared_ptr<AppSettings> settings;
    std::unique_ptr<AppCoreModel> model;
    QProcess service;
};

TEST_F(HangingKeychainTest, FlowsWaitForTheKeychainWhileTheEventLoopRuns) {
    if (!qEnvironmentVariableIsSet(kPrivateBusVariable)) {
        runOnPrivateBus();
        return;
    }

    // Bootstrap waits for the stored session; the loop keeps turning.
    startService();
    platform::spawn(model->bootstrap());
    EXPECT_LT(longestStall(1s), kResponsiveBound);
    EXPECT_FALSE(model->ready());
    // The keychain's answer (no service) lets it go on, signed out.
    stopService();
    EXPECT_TRUE(waitUntil([this] { return model->ready(); }, 20s));
    EXPECT_FALSE(model->isSignedIn());

    // A sign-in shows the session at once and waits for its save before it
    // goes on to the next step.
    startService();
    kit::AuthResult result;
    result.token = QStringLiteral("token-hang");
    result.accountId = QStringLiteral("acct-hang");
    bool finished = false;
    platform::spawn(
        [](AppCoreModel* model, kit::AuthResult result, bool* finished) -> QCoro::Task<> {
            co_await model->completeSignIn(result, QStringLiteral("email"));
            *finished = true;
        }(model.get(), result, &finished));
    EXPECT_TRUE(model->isSignedIn());
    EXPECT_LT(longestStall(1s), kResponsiveBound);
    EXPECT_FALSE(settings->onboarded());
    EXPECT_FALSE(finished);
    // A save the keychain refused leaves the session in memory.
    stopService();
    EXPECT_TRUE(waitUntil([&] { return finished; }, 30s));
    EXPECT_TRUE(settings->onboarded());
    EXPECT_TRUE(model->isSignedIn());
}

TEST_F(HangingKeychainTest, DeviceIdentityIsReadWhileTheEventLoopRuns) {
    if (!qEnvironmentVariableIsSet(kPrivateBusVariable)) {
        runOnPrivateBus();
        return;
    }

    // A model of this machine's own identity is made at once; the identity
    // waits for the keychain and so does whoever needs it.
    AppCoreModel::Environment environment;
    environment.clock = &clock;
    startService();
    const auto started = std::chrono::steady_clock::now();
    AppCoreModel own(settings, tunnel, api, AppSessionStorage::live(), std::nullopt, nullptr,
                     SystemEvents::none(), false, environment);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kResponsiveBound);
    std::optional<kit::DeviceIdentity> identity;
    platform::spawn(
        [](AppCoreModel* model, std::optional<kit::DeviceIdentity>* identity) -> QCoro::Task<> {
            *identity = co_await model->awaitDevice();
        }(&own, &identity));
    EXPECT_LT(longestStall(1s), kResponsiveBound);
    EXPECT_FALSE(identity);
    EXPECT_TRUE(own.device().id.isEmpty());

    // Without a keychain the identity is a new one for this run.
    stopService();
    EXPECT_TRUE(waitUntil([&] { return identity.has_value(); }, 30s));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->id.size(), 32);
    EXPECT_TRUE(identity->name.endsWith(QStringLiteral(" \u00B7 ") + identity->id.left(4)));
    EXPECT_EQ(own.device(), *identity);
}

} // namespace
} // namespace tovani::app_core
