/*
 * Checks the app's constants: the API base addresses and their override, the web pages, and the
 * version text. Where a value can differ between builds or environments, the tests look at its
 * form or its relation to other values. The override rules are tested through apiBasesFrom, which
 * takes the list as an argument, so no test has to change the environment.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "kit/api/app_constants.h"

using namespace tovani::kit;

namespace {

// Comparing addresses shows that both calls return the same list object, not two equal lists. The
// contents are checked only while TOVANI_API_BASES is empty or unset, because the machine running
// the tests may set its own bases.
TEST(AppConstantsTest, ApiBasesAreOneListReadOnce) {
    const QList<QUrl>& first = AppConstants::apiBases();
    EXPECT_EQ(&first, &AppConstants::apiBases());
    EXPECT_FALSE(first.isEmpty());
    if (qEnvironmentVariableIsEmpty("TOVANI_API_BASES")) {
        ASSERT_EQ(first.size(), 1);
        EXPECT_EQ(first[0].scheme(), "https");
        EXPECT_TRUE(first[0].path().isEmpty());
    }
}

// Entries are split at commas, trimmed and kept in order, and the ftp and file entries are
// dropped. A list with no usable entry falls back to the default, so a mistyped override still
// leaves a base to call.
TEST(AppConstantsTest, BaseListOverrideKeepsValidHttpUrlsInOrder) {
    // An empty override gives the default list, which the fallback rows below expect.
    const QList<QUrl> service = AppConstants::apiBasesFrom({});
    ASSERT_EQ(service.size(), 1);
    EXPECT_EQ(service[0].scheme(), "https");
    struct Case {
        QString list;
        QList<QUrl> expected;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:8080", {QUrl("http://127.0.0.1:8080")}},
        {" http://127.0.0.1:1 , https://b.example/v1 ,",
         {QUrl("http://127.0.0.1:1"), QUrl("https://b.example/v1")}},
        {"ftp://a.example,http://c.example", {QUrl("http://c.example")}},
        {"not a url", service},
        {",,", service},
        {"file:///etc/passwd", service},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppConstants::apiBasesFrom(c.list), c.expected) << c.list.toStdString();
    }
}

TEST(AppConstantsTest, WebAddressesHangOffTheSiteRoot) {
    EXPECT_TRUE(AppConstants::websiteURL().isValid());
    EXPECT_EQ(AppConstants::websiteURL().path(), "/");
    EXPECT_EQ(AppConstants::termsURL().path(), "/terms/");
    EXPECT_EQ(AppConstants::privacyURL().path(), "/privacy/");
    EXPECT_EQ(AppConstants::termsURL().host(), AppConstants::websiteURL().host());
    EXPECT_TRUE(AppConstants::supportEmail().contains('@'));
    EXPECT_TRUE(QRegularExpression("^\\d{10}$").match(AppConstants::appStoreID()).hasMatch());
    EXPECT_EQ(AppConstants::appName(), "Tovani");
    EXPECT_EQ(AppConstants::platform(), "macOS");
}

// The build number goes in brackets only when there is one, so two empty parts give an empty text
// and not a bare pair of brackets.
TEST(AppConstantsTest, VersionStringAddsTheBuildNumberWhenThereIsOne) {
    struct Case {
        QString shortVersion;
        QString build;
        QString expected;
    };
    const std::vector<Case> cases{
        {"1.4.2", "57", "1.4.2 (57)"},
        {"1.4.2", "", "1.4.2"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppConstants::formatVersionString(c.shortVersion, c.build), c.expected);
    }
    EXPECT_TRUE(
        QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(AppConstants::shortVersion()).hasMatch());
    EXPECT_EQ(AppConstants::versionString(),
              AppConstants::formatVersionString(AppConstants::shortVersion(),
                                                AppConstants::buildNumber()));
    EXPECT_GE(AppConstants::osMajorVersion(), 0);
}

} // namespace
