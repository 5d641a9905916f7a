#include <QQuickWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app-core/tests/recording_hooks.h"
#include "app/ui/app_shell.h"
#include "app/ui/application.h"
#include "app/ui/live_core_model.h"
#include "app/ui/localized.h"
#include "app/ui/testing/quick_harness.h"
#include "dev/dev_backend.h"
#include "dev/local_service.h"
#include "dev/probe_routes.h"
#include "kit/api_client.h"
#include "kit/network_probe_transport.h"
#include "platform/defaults.h"
#include "platform/memory_keychain.h"
#include "platform/real_clock.h"
#include "testsupport/provider_sandbox.h"
#include "testsupport/run_sync.h"

namespace tovani::ui::testing {
namespace {

using namespace std::chrono_literals;
using tovani::testing::runSync;

QCoro::Task<bool> activated() {
    co_return true;
}

// The whole app as `tovani` builds it, offscreen, against the development
// backend and the real provider program with the simulated engine.
TEST(AppEndToEnd, SignsInThenConnectsAndDisconnectsWithTheConnectButton) {
    tovani::testing::ProviderSandbox sandbox;
    ASSERT_TRUE(sandbox.isValid());
    dev::DevBackend backend;
    ASSERT_TRUE(backend.listen());
    dev::addProbeRoutes(backend);
    dev::LocalService::Options serviceOptions;
    serviceOptions.fixedEmailCode = QStringLiteral("123456");
    serviceOptions.pendingPolls = 0;
    dev::LocalService service(backend, platform::RealClock::shared(), serviceOptions);
    const auto urlOn = [&](const char* path) {
        QUrl url = backend.baseUrl();
        url.setPath(QString::fromLatin1(path));
        return url;
    };

    kit::APIClient api({backend.baseUrl()});
    QTemporaryDir settingsFolder;
    app_core::testing::MemorySessionStorage storage;
    platform::MemoryKeychain vault;
    ApplicationOptions options;
    options.vpn.dataFolder = sandbox.data.path();
    options.vpn.runtimeFolder = sandbox.runtimeFolder();
    options.vpn.providerProgram = QStringLiteral(TOVANI_TUNNEL_PROGRAM);
    options.api = &api;
    options.settings = std::make_shared<app_core::AppSettings>(
        std::make_shared<platform::Defaults>(settingsFolder.filePath(QStringLiteral("d.json"))),
        std::nullopt, false);
    options.store = storage.hooks();
    options.device = kit::DeviceIdentity{QStringLiteral("00112233445566778899aabbccddeeff"),
                                         QStringLiteral("Test \u00b7 0011")};
    options.activateSystemExtension = &activated;
    options.environment.probe = std::make_shared<kit::Probe>(
        platform::RealClock::shared(), std::make_shared<kit::NetworkProbeTransport>(),
        QList<QUrl>{urlOn("/generate_204")});
    options.environment.probeOrigins = QList<QUrl>{urlOn("/api/probe/bulk/v1")};
    options.vaultKeychain = &vault;

    Application app(options);
    app.start();
    auto* window = app.shell().mainWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return app.core().ready(); }, 20000));
    EXPECT_TRUE(QuickHarness::find(window, QStringLiteral("onboardingView")));

    // Sign-in through the core model, as the sign-in screen completes it.
    const auto email = QStringLiteral("shell@example.com");
    ASSERT_TRUE(runSync(api.startEmailSignIn(email)));
    const auto outcome = runSync(api.verifyEmailCode(
        email, QStringLiteral("123456"), app.core().device().id, app.core().device().name, false));
    ASSERT_TRUE(outcome && std::holds_alternative<kit::AuthResult>(*outcome));
    ASSERT_TRUE(runSync(
        app.core().completeSignIn(std::get<kit::AuthResult>(*outcome), QStringLiteral("email")),
        20s));

    const auto title = [&] {
        return QuickHarness::text(QuickHarness::find(window, QStringLiteral("statusTitle")));
    };
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !title().isEmpty(); }));
    EXPECT_EQ(title(), localized(QStringLiteral("bannerUnsafeTitle")));

    ASSERT_TRUE(
        QuickHarness::click(window, QuickHarness::find(window, QStringLiteral("connectButton"))));
    ASSERT_TRUE(QuickHarness::waitFor(
        [&] { return title() == localized(QStringLiteral("statusProtected")); }, 40000))
        << qPrintable(app.model().alertId());

    ASSERT_TRUE(
        QuickHarness::click(window, QuickHarness::find(window, QStringLiteral("connectButton"))));
    EXPECT_TRUE(QuickHarness::waitFor(
        [&] { return title() == localized(QStringLiteral("bannerUnsafeTitle")); }, 20000));
    EXPECT_FALSE(app.model().alert().has_value());
}

} // namespace
} // namespace tovani::ui::testing
