#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>

#include "app-core/app_core_model.h"
#include "app-core/tests/fake_app_tunnel.h"
#include "platform/runtime/async.h"
#include "platform/runtime/worker_queue.h"
#include "platform/desktop/defaults.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/testing/virtual_clock.h"
#include "testsupport/log_capture.h"
#include "testsupport/private_session_bus.h"
#include "testsupport/run_sync.h"
#include "testsupport/silent_secret_service_process.h"

namespace tovani::app_core {
namespace {

using namespace std::chrono_literals;
using tovani::testing::waitUntil;

// A hung secret service would freeze the loop for the keychain's whole
// time-out (a minute); the bound leaves room for a loaded machine.
constexpr auto kResponsiveBound = 500ms;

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
        if (!tovani::testing::isPrivateBusCopy()) {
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

    void startService() { service.start(); }
    void stopService() { service.stop(); }

    QTemporaryDir folder;
    platform::VirtualClock clock;
    std::shared_ptr<testing::FakeAppTunnel> tunnel =
        std::make_shared<testing::FakeAppTunnel>(clock);
    // Nothing listens there: the sync after a sign-in fails at once.
    kit::APIClient api{QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:9"))}, nullptr, clock};
    std::shared_ptr<AppSettings> settings;
    std::unique_ptr<AppCoreModel> model;
    tovani::testing::SilentSecretServiceProcess service;
};

TEST_F(HangingKeychainTest, FlowsWaitForTheKeychainWhileTheEventLoopRuns) {
    if (!tovani::testing::isPrivateBusCopy()) {
        tovani::testing::rerunOnPrivateSessionBus(100s);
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
    if (!tovani::testing::isPrivateBusCopy()) {
        tovani::testing::rerunOnPrivateSessionBus(100s);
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

// How many lines of the capture contain `text`.
int linesWith(const QString& text) {
    const auto lines = tovani::testing::LogCapture::lines();
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const QString& line) { return line.contains(text); }));
}

TEST_F(HangingKeychainTest, BootstrapWaitsOutOneTimeOutNotOneACall) {
    if (!tovani::testing::isPrivateBusCopy()) {
        tovani::testing::rerunOnPrivateSessionBus(100s);
        return;
    }

    // The session and the pending account are four reads; the first one runs
    // out of time and the others are not asked.
    platform::SecretServiceKeychain keychain(1s);
    AppCoreModel::Environment environment;
    environment.clock = &clock;
    AppCoreModel silent(settings, tunnel, api, AppSessionStorage::over(keychain),
                        kit::DeviceIdentity{QStringLiteral("00112233445566778899aabbccddeeff"),
                                            QStringLiteral("Test · 0011")},
                        nullptr, SystemEvents::none(), false, environment);
    startService();
    tovani::testing::LogCapture::clear();
    qInstallMessageHandler(&tovani::testing::LogCapture::handler);
    platform::spawn(silent.bootstrap());
    // Ready comes before the pending account is read: wait for that read too.
    const bool ready = waitUntil(
        [&] { return silent.ready() && platform::WorkerQueue::keychain().pending() == 0; }, 30s);
    qInstallMessageHandler(nullptr);

    EXPECT_TRUE(ready);
    EXPECT_FALSE(silent.isSignedIn());
    EXPECT_EQ(linesWith(QStringLiteral("did not answer within")), 1)
        << tovani::testing::LogCapture::lines().join(u'\n').toStdString();
    EXPECT_EQ(linesWith(QStringLiteral("calls fail at once")), 1);
}

} // namespace
} // namespace tovani::app_core
