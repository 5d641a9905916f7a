#include "app/ui/localized.h"
#include "app/ui/tests/quick_test.h"

namespace tovani::ui::testing {
namespace {

using app_core::AppAlert;

TEST_F(QuickTest, RootShowsProgressUntilReadyThenHomeOrOnboarding) {
    show(QStringLiteral("RootView"));
    EXPECT_TRUE(shown(QStringLiteral("rootProgress")));
    EXPECT_EQ(find(QStringLiteral("homeView")), nullptr);

    model.updateReady(true);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return find(QStringLiteral("onboardingView")); }));
    EXPECT_EQ(find(QStringLiteral("rootProgress")), nullptr);

    model.signIn();
    ASSERT_TRUE(QuickHarness::waitFor([&] { return find(QStringLiteral("homeView")); }));
    EXPECT_EQ(find(QStringLiteral("onboardingView")), nullptr);
}

} // namespace
} // namespace tovani::ui::testing
