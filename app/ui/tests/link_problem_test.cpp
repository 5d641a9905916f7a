/*
 * Drives the real views against a desktop that refuses to open links, then against one that opens
 * them. Each table row shows a view, clicks one control and waits for the named message element to
 * appear with the expected text. The same control is then clicked with opening allowed, to see
 * whether the message goes away. All rows share one fixture, so each sets the open result first
 * and ends signed out.
 */
#include "app/ui/signin/google_sign_in.h"
#include "app/ui/style/localized.h"
#include "app/ui/tests/quick_test.h"
#include "kit/api/app_constants.h"
#include "platform/testing/virtual_clock.h"

namespace tovani::ui::testing {
namespace {

QString noBrowser() {
    return localized(QStringLiteral("noWebBrowser"));
}
QString noMailProgram() {
    return localized(QStringLiteral("noMailProgram"),
                     {{QStringLiteral("address"), kit::AppConstants::supportEmail()}});
}
QString googleNoBrowser() {
    return localized(QStringLiteral("googleNoBrowser"));
}

// A desktop without the program a link needs: the view that opened the link
// names the missing kind of program where the user asked, and a link that
// opens later takes the message away.
class LinkProblemTest : public QuickTest {
protected:
    // The shared pointer refers to a member, so it is cleared in the destructor body, before that
    // member is destroyed.
    LinkProblemTest() { GoogleSignIn::setShared(&google); }
    ~LinkProblemTest() override { GoogleSignIn::setShared(nullptr); }

    // Declared before the sign-in object because members are built in order and that one takes the
    // clock.
    platform::VirtualClock clock;
    // Its pages are never loaded: the desktop refuses to open them.
    GoogleSignIn google{[] {
                            GoogleSignInSettings settings;
                            settings.clientId = QStringLiteral("tovani-desktop");
                            return settings;
                        }(),
                        clock};
};

TEST_F(LinkProblemTest, EachViewSaysWhichProgramIsMissing) {
    const struct {
        const char* view;
        const char* tab;
        const char* control;
        const char* message;
        QString (*expected)();
        // The sign-in view's error line stays until its next flow.
        bool clearedByAnOpenLink;
    } rows[] = {
        {"SignInView", nullptr, "termsLink", "signInError", noBrowser, false},
        {"SignInView", nullptr, "privacyLink", "signInError", noBrowser, false},
        {"SignInView", nullptr, "googleButton", "signInError", googleNoBrowser, true},
        {"SettingsView", "tabAbout", "aboutSupportButton", "aboutLinkProblem", noMailProgram, true},
        {"SettingsView", "tabAbout", "aboutTermsLink", "aboutLinkProblem", noBrowser, true},
        {"SettingsView", "tabAbout", "aboutPrivacyLink", "aboutLinkProblem", noBrowser, true},
        {"SettingsView", "tabAbout", "aboutRateLink", "aboutLinkProblem", noBrowser, true},
        {"HomeView", nullptr, "supportLink", "homeLinkProblem", noMailProgram, true},
    };
    model.updateReady(true);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.control);
        model.workspace.setOpenResult(false);
        // The session has to exist before the view is shown; the other rows run signed out.
        if (QString::fromLatin1(row.view) == QStringLiteral("HomeView")) {
            model.signIn();
        }
        show(QString::fromLatin1(row.view), {520, 640});
        if (row.tab) {
            ASSERT_TRUE(click(QString::fromLatin1(row.tab)));
        }
        const QString message = QString::fromLatin1(row.message);
        // Proves that the message comes from the click below and is not left from an earlier row.
        EXPECT_FALSE(shown(message));

        // The list may already hold addresses from earlier rows, so only its growth counts: a
        // refused link must still have been asked for exactly once.
        const auto asked = model.workspace.openedURLs().size();
        ASSERT_TRUE(click(QString::fromLatin1(row.control)));
        ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(message); }));
        EXPECT_EQ(model.workspace.openedURLs().size(), asked + 1);
        EXPECT_EQ(textOf(message), row.expected());

        model.workspace.setOpenResult(true);
        ASSERT_TRUE(click(QString::fromLatin1(row.control)));
        settle();
        // For termsLink the flag is false, so the error must still show after the link opens; for
        // supportLink it must be gone.
        EXPECT_EQ(shown(message), !row.clearedByAnOpenLink);
        model.updateSession(std::nullopt);
    }
}

} // namespace
} // namespace tovani::ui::testing
