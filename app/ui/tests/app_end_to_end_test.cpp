#include <QQuickWindow>
#include <gtest/gtest.h>

#include "app/shell/app_shell.h"
#include "app/ui/model/live_core_model.h"
#include "app/ui/style/localized.h"
#include "app/ui/testing/app_sandbox.h"
#include "app/ui/testing/quick_harness.h"

namespace tovani::ui::testing {
namespace {

// The whole app offscreen against the development backend and the real
// provider program with the simulated engine, driven by its controls.
TEST(AppEndToEnd, SignsInThenConnectsAndDisconnectsWithTheConnectButton) {
    AppSandbox sandbox(QStringLiteral(TOVANI_TUNNEL_PROGRAM));
    ASSERT_TRUE(sandbox.isReady());
    Application app(sandbox.options);
    app.start();
    auto* window = app.shell().mainWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return app.core().ready(); }, 20000));
    EXPECT_TRUE(QuickHarness::find(window, QStringLiteral("onboardingView")));

    // Signed in through the core model, as the sign-in screen completes it.
    ASSERT_TRUE(sandbox.signIn(app.core(), QStringLiteral("shell@example.com")));
    const auto title = [&] {
        return QuickHarness::text(QuickHarness::find(window, QStringLiteral("statusTitle")));
    };
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !title().isEmpty(); }));
    EXPECT_EQ(title(), localized(QStringLiteral("bannerUnsafeTitle")));

    auto* button = QuickHarness::find(window, QStringLiteral("connectButton"));
    ASSERT_TRUE(QuickHarness::click(window, button));
    ASSERT_TRUE(QuickHarness::waitFor(
        [&] { return title() == localized(QStringLiteral("statusProtected")); }, 40000))
        << qPrintable(app.model().alertId());

    ASSERT_TRUE(QuickHarness::click(window, button));
    EXPECT_TRUE(QuickHarness::waitFor(
        [&] { return title() == localized(QStringLiteral("bannerUnsafeTitle")); }, 20000));
    EXPECT_FALSE(app.model().alert().has_value());
}

} // namespace
} // namespace tovani::ui::testing
