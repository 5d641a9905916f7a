/*
 * Tests the account tab over the fake model, where a session is set directly and `calls` shows
 * which operations the buttons started. The usual path is signIn(), then showAccount(), then a
 * click on a button and answer() for the alert it opens. Checks cover the texts and geometry of
 * the rows, the order of signals behind the devices button, the alert's contrast in a grabbed
 * picture, and that nothing runs before a confirmation. The colour scheme is shared state, so the
 * test that switches it also puts it back.
 */
#include <QSignalSpy>

#include "app/ui/style/localized.h"
#include "app/ui/style/palette.h"
#include "app/ui/tests/quick_test.h"

namespace tovani::ui::testing {
namespace {

class AccountSettingsTest : public QuickTest {
protected:
    void signIn(const QString& method, std::optional<QString> email) {
        // The id carries markup and is long, to show that it is neither rendered as rich text nor
        // wrapped. Setting the session here adds nothing to `calls`, so tests can compare that
        // list exactly.
        kit::Session session(QStringLiteral("token-1"),
                             QStringLiteral("acct-<b>42</b>-7f3e9a0c-52d1-4b8e"), method);
        session.email = std::move(email);
        model.updateReady(true);
        model.updateSession(session);
    }
    void showAccount() {
        // Makes a new window each time, so a test may call this again to start from a fresh tab.
        show(QStringLiteral("SettingsView"), {520, 440});
        ASSERT_TRUE(click(QStringLiteral("tabAccount")));
        settle();
    }
    // Clicks a button of an alert and lets the started work run.
    void answer(const QString& button) {
        // The alert's button may appear some time after the click that opens it, so it is waited
        // for before it is pressed.
        ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(button); })) << qPrintable(button);
        ASSERT_TRUE(click(button));
        settle();
    }
    // Takes the alert's base name: "logoutAlert" looks for "logoutAlertContent".
    bool alertShown(const QString& name) const { return shown(name + QStringLiteral("Content")); }
};

TEST_F(AccountSettingsTest, SignedInRowsShowMethodEmailAndId) {
    struct Case {
        QString method;
        QString label;
    };
    // Matching is case-sensitive: "google" gives "Google", while "Google" isn't recognized and
    // falls back to "E-mail".
    const Case cases[] = {
        {QStringLiteral("apple"), QStringLiteral("Apple")},
        {QStringLiteral("google"), QStringLiteral("Google")},
        {QStringLiteral("Google"), QStringLiteral("E-mail")},
        {QStringLiteral("email"), QStringLiteral("E-mail")},
    };
    signIn(QStringLiteral("email"), QStringLiteral("<i>ada</i>@example.com"));
    showAccount();
    EXPECT_FALSE(shown(QStringLiteral("notSignedInText")));
    for (const auto& c : cases) {
        // The session changes while the tab is open, so this also proves that the title follows it
        // without being shown anew.
        signIn(c.method, QStringLiteral("<i>ada</i>@example.com"));
        settle();
        const auto* row = find(QStringLiteral("accountMethodRow"));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->property("title").toString(),
                  localized(QStringLiteral("loggedInVia"), {{QStringLiteral("method"), c.label}}))
            << qPrintable(c.method);
    }
    // Plain text, shown as it is.
    EXPECT_EQ(textOf(QStringLiteral("accountMethodRowValue")),
              QStringLiteral("<i>ada</i>@example.com"));
    EXPECT_EQ(textOf(QStringLiteral("accountIdRowValue")),
              QStringLiteral("acct-<b>42</b>-7f3e9a0c-52d1-4b8e"));
    // Each row is one line, its whole title beside its value.
    for (const char* name : {"accountMethodRow", "accountIdRow"}) {
        const auto* title = find(QString::fromLatin1(name) + QStringLiteral("Title"));
        const auto* value = find(QString::fromLatin1(name) + QStringLiteral("Value"));
        // The limit of 30 leaves no room for a second line of text.
        EXPECT_LT(find(QString::fromLatin1(name))->height(), 30) << name;
        // A title narrower than its implicit width would be cut short or wrapped.
        EXPECT_EQ(title->width(), title->implicitWidth()) << name;
        // The title must end where the value starts or before it, so a long id can't run into it.
        EXPECT_LE(title->x() + title->width(), value->x()) << name;
        EXPECT_EQ(title->y(), value->y()) << name;
    }
    EXPECT_TRUE(find(QStringLiteral("accountIdRowValue"))->property("selectByMouse").toBool());

    // No e-mail: the row stays, empty.
    signIn(QStringLiteral("google"), std::nullopt);
    settle();
    EXPECT_TRUE(shown(QStringLiteral("accountMethodRow")));
    // A null and an empty QString compare equal, so either passes.
    EXPECT_EQ(textOf(QStringLiteral("accountMethodRowValue")), QString());
}

TEST_F(AccountSettingsTest, SignedOutShowsOnlyItsText) {
    // Ready without a session is the signed-out state; no sign-in was made in this test.
    model.updateReady(true);
    showAccount();
    EXPECT_TRUE(shown(QStringLiteral("notSignedInText")));
    // These may be hidden or not exist at all; shown() is false in both cases.
    for (const char* name : {"accountMethodRow", "accountIdRow", "accountDevicesButton",
                             "logoutButton", "deleteAccountButton"}) {
        EXPECT_FALSE(shown(QString::fromLatin1(name))) << name;
    }
}

TEST_F(AccountSettingsTest, DevicesButtonBringsTheMainWindowThenOpensTheSheet) {
    signIn(QStringLiteral("email"), QStringLiteral("ada@example.com"));
    showAccount();
    // Created after the tab is open, so it counts only what the click causes.
    QSignalSpy mainWindow(&model, &CoreModel::mainWindowRequested);
    bool sheetAfterWindow = false;
    // Looks at the spy in the moment the sheet's flag changes. If the sheet came first, the count
    // would still be 0 and the flag would stay false.
    QObject::connect(&model, &CoreModel::showDevicesChanged, &model,
                     [&] { sheetAfterWindow = mainWindow.count() == 1; });
    ASSERT_TRUE(click(QStringLiteral("accountDevicesButton")));
    EXPECT_EQ(mainWindow.count(), 1);
    EXPECT_TRUE(model.showDevices());
    EXPECT_TRUE(sheetAfterWindow);
    // The counter goes from 0 to 1: the fake model raises it when the sheet is asked for, apart
    // from the signal counted above.
    EXPECT_EQ(model.windowRequest(), 1);
}

// The alert's edge stands 3:1 out of the dimmed card it covers, in both schemes: a scrim that
// lightened a dark card would leave it too close to the alert's own edge.
TEST_F(AccountSettingsTest, TheAlertStandsOutOfTheDimmedCardBesideIt) {
    signIn(QStringLiteral("email"), QStringLiteral("ada@example.com"));
    auto& palette = Palette::shared();
    // The palette is shared by the whole process, so the scheme found here is restored at the end
    // for later tests.
    const bool wasDark = palette.dark();
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        palette.setDark(dark);
        // A new window for each scheme, so the second pass starts without the first one's alert.
        showAccount();
        ASSERT_TRUE(click(QStringLiteral("logoutButton")));
        ASSERT_TRUE(
            QuickHarness::waitFor([&] { return alertShown(QStringLiteral("logoutAlert")); }));
        settle();
        // The popup's own item, which its background fills.
        const QQuickItem* alert = find(QStringLiteral("logoutAlertContent"))->parentItem();
        const QQuickItem* card = find(QStringLiteral("logoutButton"));
        // The middle of the button's row in scene coordinates: a row at 200 with a height of 40
        // gives 220. The contrast is measured along this line.
        const qreal y = card->mapToScene(QPointF(0, card->height() / 2)).y();
        const QRectF over = alert->mapRectToScene(QRectF(0, 0, alert->width(), alert->height()));
        // Unless the line crosses the alert, the edges measured below wouldn't be the alert's
        // edges against the card.
        ASSERT_TRUE(over.top() < y && y < over.bottom()) << "the alert covers the card's row";
        // A fixed format without alpha, so the pixels can be read the same way on any platform.
        const QImage picture = harness.grab().convertToFormat(QImage::Format_RGB32);
        for (const bool left : {true, false}) {
            // Both sides are measured, so one good edge can't hide a weak one. A ratio of exactly
            // 3.0 passes.
            EXPECT_GE(edgeContrast(picture, *alert, y, left), 3.0) << (left ? "left" : "right");
        }
        // Cancelling closes the alert and keeps the session for the next pass.
        answer(QStringLiteral("logoutAlertCancel"));
    }
    palette.setDark(wasDark);
}

TEST_F(AccountSettingsTest, ConfirmationsGateSignOutAndDeletion) {
    signIn(QStringLiteral("email"), QStringLiteral("ada@example.com"));
    showAccount();

    // Cancel changes nothing.
    ASSERT_TRUE(click(QStringLiteral("logoutButton")));
    answer(QStringLiteral("logoutAlertCancel"));
    ASSERT_TRUE(click(QStringLiteral("deleteAccountButton")));
    answer(QStringLiteral("deleteAlertCancel"));
    // Checked after both cancellations, so neither alert may have started its operation.
    EXPECT_TRUE(model.calls.isEmpty());
    EXPECT_TRUE(model.isSignedIn());
    EXPECT_FALSE(alertShown(QStringLiteral("logoutAlert")));

    // A refused deletion keeps the account and says so once.
    model.deleteAccountResult = false;
    // The fake model now answers false and keeps its session, which is what a refused deletion
    // looks like to the view.
    ASSERT_TRUE(click(QStringLiteral("deleteAccountButton")));
    answer(QStringLiteral("deleteAlertConfirm"));
    ASSERT_TRUE(
        QuickHarness::waitFor([&] { return alertShown(QStringLiteral("deleteFailedAlert")); }));
    // The list holds the whole history of the test, so a single entry also shows that the refusal
    // wasn't retried.
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("deleteAccount")});
    EXPECT_TRUE(model.isSignedIn());
    // This alert only informs, so it has no button for cancelling.
    EXPECT_FALSE(shown(QStringLiteral("deleteFailedAlertCancel")));
    answer(QStringLiteral("deleteFailedAlertConfirm"));
    EXPECT_FALSE(alertShown(QStringLiteral("deleteFailedAlert")));

    // Then it succeeds: signed out, no alert.
    model.deleteAccountResult = true;
    ASSERT_TRUE(click(QStringLiteral("deleteAccountButton")));
    answer(QStringLiteral("deleteAlertConfirm"));
    // The text appears once the fake model has cleared its session. Waiting for it first means the
    // missing alert is judged after the deletion has ended.
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("notSignedInText")); }));
    EXPECT_FALSE(alertShown(QStringLiteral("deleteFailedAlert")));
}

TEST_F(AccountSettingsTest, ConfirmedLogoutSignsOut) {
    signIn(QStringLiteral("google"), QStringLiteral("ada@example.com"));
    showAccount();
    ASSERT_TRUE(click(QStringLiteral("logoutButton")));
    answer(QStringLiteral("logoutAlertConfirm"));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("notSignedInText")); }));
    // Exactly one entry: confirming starts the sign-out once and nothing besides it.
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("signOut")});
}

} // namespace
} // namespace tovani::ui::testing
