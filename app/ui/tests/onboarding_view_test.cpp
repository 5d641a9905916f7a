/*
 * Drives OnboardingView by key and click from its three slides to the sign-in view, reading the
 * state of each slide from items found by object name. One test walks through with Return, one
 * skips, and one starts with the onboarded setting already stored, which leaves the slides out.
 * The setting decides where the view starts, and the walk and the skip both check that they leave
 * it unset.
 */
#include "app/ui/style/localized.h"
#include "app/ui/tests/quick_test.h"

namespace tovani::ui::testing {
namespace {

class OnboardingViewTest : public QuickTest {
protected:
    // A missing mascot gives an empty name, so the comparison fails instead of dereferencing null.
    QString mascotName() const {
        auto* mascot = find(QStringLiteral("onboardingMascot"));
        return mascot ? mascot->property("name").toString() : QString();
    }
    // A missing dot measures 0, which matches neither the current width of 18 nor the other width
    // of 7.
    double dotWidth(int index) const {
        auto* dot = find(QStringLiteral("onboardingDot%1").arg(index));
        return dot ? dot->width() : 0;
    }
};

TEST_F(OnboardingViewTest, ReturnWalksTheSlidesInOrderToSignIn) {
    struct Slide {
        const char* image;
        const char* title;
        const char* body;
        const char* button;
    };
    const Slide slides[]{
        {"pet_wave", "petOnb1Title", "petOnb1Body", "petOnbNext"},
        {"pet_dig", "petOnb2Title", "petOnb2Body", "petOnbNext"},
        {"pet_shield", "petOnb3Title", "macOnb3Body", "petOnbContinue"},
    };
    show(QStringLiteral("OnboardingView"));
    for (int page = 0; page < 3; ++page) {
        SCOPED_TRACE(page);
        const auto& slide = slides[page];
        EXPECT_EQ(mascotName(), QString::fromLatin1(slide.image));
        EXPECT_EQ(textOf(QStringLiteral("onboardingTitle")),
                  localized(QString::fromLatin1(slide.title)));
        EXPECT_EQ(textOf(QStringLiteral("onboardingBody")),
                  localized(QString::fromLatin1(slide.body)));
        EXPECT_EQ(textOf(QStringLiteral("onboardingNextButton")),
                  localized(QString::fromLatin1(slide.button)));
        EXPECT_TRUE(shown(QStringLiteral("onboardingSkipButton")));
        ASSERT_TRUE(QuickHarness::waitFor([&] { return dotWidth(page) == 18; }));
        // The next dot is not the one just left, so its width is compared without a wait. On the
        // last page the index wraps: (2 + 1) % 3 is dot 0, left one page earlier.
        EXPECT_EQ(dotWidth((page + 1) % 3), 7);
        EXPECT_EQ(find(QStringLiteral("signInView")), nullptr);
        key(Qt::Key_Return);
    }
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("signInView")); }));
    EXPECT_FALSE(shown(QStringLiteral("onboardingSlides")));
    // Finishing the slides stores nothing: only a sign-in does.
    EXPECT_FALSE(model.settings().onboarded());
}

TEST_F(OnboardingViewTest, SkipGoesStraightToSignIn) {
    show(QStringLiteral("OnboardingView"));
    ASSERT_TRUE(click(QStringLiteral("onboardingSkipButton")));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("signInView")); }));
    EXPECT_FALSE(model.settings().onboarded());
}

TEST_F(OnboardingViewTest, AfterAnEarlierSignInOnlySignInIsShown) {
    // Stored before the view is shown, because the test is about what the view starts with.
    model.settings().setOnboarded(true);
    show(QStringLiteral("OnboardingView"));
    EXPECT_TRUE(shown(QStringLiteral("signInView")));
    EXPECT_FALSE(shown(QStringLiteral("onboardingSlides")));
}

} // namespace
} // namespace tovani::ui::testing
