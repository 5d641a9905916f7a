/*
 * Checks the about tab in two ways: the rating link as a plain URL, and the shown tab by its
 * layout and by the addresses its links hand to the fake workspace. No browser or mail program is
 * involved.
 */
#include "app/ui/settings/about_info.h"
#include "app/ui/tests/quick_test.h"
#include "kit/api/app_constants.h"

namespace tovani::ui::testing {
namespace {

TEST(AboutInfo, RatingLinkIsTheStorePageWithTheReviewRequest) {
    const QUrl url = AboutInfo::ratingURL(QStringLiteral("6471830294"));
    EXPECT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_EQ(url.path(), QStringLiteral("/app/id6471830294"));
    // Path and query are compared apart, so a question mark encoded into the path would be caught.
    EXPECT_EQ(url.query(QUrl::FullyEncoded), QStringLiteral("action=write-review"));
    EXPECT_TRUE(url.toString().endsWith(QStringLiteral("/app/id6471830294?action=write-review")));
}

TEST_F(QuickTest, AboutTabShowsTheAppAndOpensItsLinks) {
    show(QStringLiteral("SettingsView"), {520, 440});
    ASSERT_TRUE(click(QStringLiteral("tabAbout")));
    settle();
    EXPECT_EQ(textOf(QStringLiteral("aboutVersion")), kit::AppConstants::versionString());
    // The version can be selected with the mouse, for copying.
    EXPECT_TRUE(find(QStringLiteral("aboutVersion"))->property("selectByMouse").toBool());
    // Top to bottom: icon, name, version, tagline, links, notice.
    qreal top = -1;
    // Each item must start strictly below the one before it. Starting at -1 lets the first lie at
    // 0.
    for (const char* name : {"aboutIcon", "aboutName", "aboutVersion", "aboutTagline",
                             "aboutSupportButton", "aboutOwnership"}) {
        auto* item = find(QString::fromLatin1(name));
        ASSERT_NE(item, nullptr) << name;
        const qreal y = item->mapToScene({0, 0}).y();
        EXPECT_GT(y, top) << name;
        top = y;
    }

    // The order of the clicks decides the indexes checked below.
    for (const char* name :
         {"aboutTermsLink", "aboutPrivacyLink", "aboutRateLink", "aboutSupportButton"}) {
        ASSERT_TRUE(click(QString::fromLatin1(name))) << name;
    }
    // Must stop the test on failure, since four entries are read next.
    ASSERT_EQ(model.workspace.openedURLs().size(), 4);
    EXPECT_EQ(model.workspace.openedURLs()[0], kit::AppConstants::termsURL());
    EXPECT_EQ(model.workspace.openedURLs()[1], kit::AppConstants::privacyURL());
    EXPECT_EQ(model.workspace.openedURLs()[2], AboutInfo::ratingURL());
    EXPECT_EQ(model.workspace.openedURLs()[3].scheme(), QStringLiteral("mailto"));
}

} // namespace
} // namespace tovani::ui::testing
