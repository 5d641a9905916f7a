/*
 * Tests RootView as the place where model state becomes content, alerts, the devices sheet and the
 * approval banner. Most tests sign the fake model in, show the view, set an alert or a flag, wait
 * for the matching item, then send a click or key. The outcome is read from both sides: the items
 * on screen, and the model's alert, flags and recorded calls. Alerts leave the model at once but
 * the dialog may take longer, so model checks are direct and dialog checks wait. Where no call is
 * expected, pending operations are settled first.
 */
#include <QFile>

#include "app/ui/style/localized.h"
#include "app/ui/tests/quick_test.h"
#include "testsupport/rerun_test.h"

namespace tovani::ui::testing {
namespace {

using app_core::AppAlert;

// The values fill named placeholders in the text, for example "limit" with "3" for the device
// limit.
QString text(const char* key, const QHash<QString, QString>& values = {}) {
    return localized(QString::fromLatin1(key), values);
}

TEST_F(QuickTest, RootShowsProgressUntilReadyThenHomeOrOnboarding) {
    show(QStringLiteral("RootView"));
    EXPECT_TRUE(shown(QStringLiteral("rootProgress")));
    EXPECT_EQ(find(QStringLiteral("homeView")), nullptr);

    model.updateReady(true);
    // The content is swapped some time after the model changes, so the new view is waited for.
    // Once it exists, the old one must be gone from the tree and not merely hidden, which is why
    // find is compared with null.
    ASSERT_TRUE(QuickHarness::waitFor([&] { return find(QStringLiteral("onboardingView")); }));
    EXPECT_EQ(find(QStringLiteral("rootProgress")), nullptr);

    model.signIn();
    ASSERT_TRUE(QuickHarness::waitFor([&] { return find(QStringLiteral("homeView")); }));
    EXPECT_EQ(find(QStringLiteral("onboardingView")), nullptr);

    // Losing the session while ready leads back to onboarding, not to the progress view.
    model.updateSession(std::nullopt);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return find(QStringLiteral("onboardingView")); }));
}

TEST_F(QuickTest, SavedSignInGoesFromProgressStraightToHome) {
    kit::Session session(QStringLiteral("t"), QStringLiteral("a"), QStringLiteral("email"));
    // The session is there before the model is ready. Progress must still win, and onboarding must
    // not appear on the way to home.
    model.updateSession(session);
    show(QStringLiteral("RootView"));
    EXPECT_TRUE(shown(QStringLiteral("rootProgress")));
    EXPECT_EQ(find(QStringLiteral("onboardingView")), nullptr);
    model.updateReady(true);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return find(QStringLiteral("homeView")); }));
}

// One alert with the texts it must show. The strings are the final texts, already looked up, so a
// row can also hold a message that must not be looked up.
struct AlertCase {
    const char* name;
    AppAlert alert;
    QString title;
    QString message;
    QString primary;
    // Empty: the alert has one button.
    QString secondary;
};

class AlertTable : public QuickTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(AlertTable, ShowsTitleMessageAndButtonsAsPlainText) {
    const auto& row = GetParam();
    model.signIn();
    show(QStringLiteral("RootView"));
    model.setAlert(row.alert);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));

    EXPECT_EQ(textOf(QStringLiteral("alertTitle")), row.title);
    EXPECT_EQ(textOf(QStringLiteral("alertMessage")), row.message);
    // The text property holds the raw string whatever the format, so the comparison above would
    // pass even if "<b>" were drawn as bold. The format has to be checked on its own.
    EXPECT_EQ(find(QStringLiteral("alertMessage"))->property("textFormat").toInt(),
              int(Qt::PlainText));
    EXPECT_EQ(textOf(QStringLiteral("alertPrimaryButton")), row.primary);
    // An empty expected text means that the button must not be shown, so its text is compared only
    // for alerts with two buttons.
    EXPECT_EQ(shown(QStringLiteral("alertSecondaryButton")), !row.secondary.isEmpty());
    if (!row.secondary.isEmpty()) {
        EXPECT_EQ(textOf(QStringLiteral("alertSecondaryButton")), row.secondary);
    }
}

// The refusal rows show how the body is chosen. The first flag picks the text for the user's own
// tunnel over another's, the second a live one over an ended one. User 0 still counts as a named
// user, whereas no user at all picks refusedOtherLiveBody and passes "-1". A missing command is
// passed as an empty string.
INSTANTIATE_TEST_SUITE_P(
    EveryAlert, AlertTable,
    ::testing::Values(
        AlertCase{"deviceLimit", AppAlert::deviceLimit(3), text("deviceLimitTitle"),
                  text("deviceLimitBlockedBody", {{QStringLiteral("limit"), QStringLiteral("3")}}),
                  text("manageDevices"), text("notNow")},
        AlertCase{"connectFailedNetwork", AppAlert::connectFailed(true), text("connectFailed"),
                  text("connectFailedNetwork"), text("macTryAgain"), text("cancel")},
        AlertCase{"connectFailedOther", AppAlert::connectFailed(false), text("connectFailed"),
                  text("macConnectFailedBody"), text("macTryAgain"), text("cancel")},
        // Shown character for character: no lookup, no placeholders, no markup.
        AlertCase{"message",
                  AppAlert::message(QStringLiteral("<b>ok</b> {limit} cancel")),
                  text("connectFailed"),
                  QStringLiteral("<b>ok</b> {limit} cancel"),
                  text("ok"),
                  {}},
        AlertCase{"messageThatIsAKey",
                  AppAlert::message(QStringLiteral("notNow")),
                  text("connectFailed"),
                  QStringLiteral("notNow"),
                  text("ok"),
                  {}},
        AlertCase{"sessionExpired",
                  AppAlert::sessionExpired(),
                  text("sessionExpiredTitle"),
                  text("sessionExpiredBody"),
                  text("ok"),
                  {}},
        AlertCase{"vpnPermission",
                  AppAlert::vpnPermission(),
                  text("vpnPermissionNeeded"),
                  text("macSysextDeniedBody"),
                  text("ok"),
                  {}},
        AlertCase{"leftBehind", AppAlert::leftBehindReconnect(), text("leftBehindTitle"),
                  text("leftBehindReconnectBody"), text("leftBehindConnect"), text("notNow")},
        // The command as it is, though it looks like a placeholder or markup.
        AlertCase{"leftBehindAdministrator",
                  AppAlert::leftBehindAdministrator(QStringLiteral("sudo /x/<b>{command}")),
                  text("leftBehindTitle"),
                  text("leftBehindAdministratorBody",
                       {{QStringLiteral("command"), QStringLiteral("sudo /x/<b>{command}")}}),
                  text("ok"),
                  {}},
        // A refusal names whose tunnel holds the computer and offers no connect.
        AlertCase{
            "refusedByAnotherUsersTunnel",
            AppAlert::refused({1001, false, true, {}}),
            text("refusedTitle"),
            text("refusedOtherUserLiveBody", {{QStringLiteral("user"), QStringLiteral("1001")},
                                              {QStringLiteral("command"), QString()}}),
            text("ok"),
            {}},
        AlertCase{"refusedByAnotherUsersEndedSetUp",
                  AppAlert::refused({0, false, false, QStringLiteral("sudo /x/<b>{user}")}),
                  text("refusedTitle"),
                  text("refusedOtherUserEndedBody",
                       {{QStringLiteral("user"), QStringLiteral("0")},
                        {QStringLiteral("command"), QStringLiteral("sudo /x/<b>{user}")}}),
                  text("ok"),
                  {}},
        AlertCase{"refusedByTheUsersOwnTunnelElsewhere",
                  AppAlert::refused({1000, true, true, {}}),
                  text("refusedTitle"),
                  text("refusedOwnLiveBody", {{QStringLiteral("user"), QStringLiteral("1000")},
                                              {QStringLiteral("command"), QString()}}),
                  text("ok"),
                  {}},
        AlertCase{"refusedByATunnelNamingNoUser",
                  AppAlert::refused({std::nullopt, false, true, {}}),
                  text("refusedTitle"),
                  text("refusedOtherLiveBody", {{QStringLiteral("user"), QStringLiteral("-1")},
                                                {QStringLiteral("command"), QString()}}),
                  text("ok"),
                  {}},
        AlertCase{"killSwitchHolds", AppAlert::killSwitchHolds(), text("killSwitchTitle"),
                  text("killSwitchBody"), text("petCtaConnect"), text("killSwitchTurnOff")}),
    [](const auto& info) { return std::string(info.param.name); });

// The alert of a computer the kill switch keeps offline: each way out does
// its work after the alert is gone, and "Not now" and Escape only close it.
TEST_F(QuickTest, TheKillSwitchAlertsWaysOutEachWork) {
    const struct {
        const char* name;
        // A button, or nothing for Escape.
        const char* button;
        // What the model must have recorded once the alert is answered; empty where the button or
        // key may only close it.
        QStringList calls;
    } rows[] = {
        {"Connect", "alertPrimaryButton", {QStringLiteral("connect")}},
        {"Turn Always on off", "alertSecondaryButton", {QStringLiteral("setAlwaysOn(false)")}},
        {"Not now", "alertTertiaryButton", {}},
        {"Escape", nullptr, {}},
    };
    model.signIn();
    model.updateKillSwitchHolds(true);
    // Starts on, so the check after the loop proves that the second row turned it off. The later
    // rows must leave it off.
    model.settings().setAlwaysOn(true);
    show(QStringLiteral("RootView"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The model is shared by all rows, so calls from the row before would otherwise count for
        // this one.
        model.calls.clear();
        model.setAlert(AppAlert::killSwitchHolds());
        ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
        EXPECT_EQ(textOf(QStringLiteral("alertTertiaryButton")), text("notNow"));
        if (row.button) {
            ASSERT_TRUE(click(QString::fromLatin1(row.button)));
        } else {
            key(Qt::Key_Escape);
        }
        EXPECT_FALSE(model.alert().has_value());
        // The dialog must be gone before the next row, or that row's wait for it could be met by
        // the old one.
        EXPECT_TRUE(QuickHarness::waitFor([&] { return !shown(QStringLiteral("alertDialog")); }));
        // An expected call may start later than the click, so it is waited for. A row without
        // calls has nothing to wait for and relies on settling alone, which also brings out a
        // surplus call in the other rows.
        if (!row.calls.isEmpty()) {
            ASSERT_TRUE(QuickHarness::waitFor([&] { return !model.calls.isEmpty(); }));
        }
        settle();
        EXPECT_EQ(model.calls, row.calls);
    }
    EXPECT_FALSE(model.settings().alwaysOn());
}

// The third button is there only where an alert has one.
TEST_F(QuickTest, OtherAlertsShowNoThirdButton) {
    model.signIn();
    show(QStringLiteral("RootView"));
    // This alert has two buttons, so the check is not met merely by an alert with a single one.
    model.setAlert(AppAlert::leftBehindReconnect());
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
    EXPECT_FALSE(shown(QStringLiteral("alertTertiaryButton")));
}

// Where the activation said why it failed (what to install), the permission alert says that.
TEST_F(QuickTest, ThePermissionAlertNamesWhatToInstall) {
    const auto reason = QStringLiteral(
        "The tunnel's privileged part is not installed (/usr/local/libexec/tovani/tovani-tunnel). "
        "An administrator installs it once with: sudo cmake --install <b>build</b> --component "
        "privileged");
    // With no reason set, the same alert shows its standard body, as the table above expects. The
    // reason contains markup, so it must also arrive unchanged.
    model.updateApprovalProblem(reason);
    model.signIn();
    show(QStringLiteral("RootView"));
    model.setAlert(AppAlert::vpnPermission());
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
    EXPECT_EQ(textOf(QStringLiteral("alertMessage")), reason);
}

TEST_F(QuickTest, TryAgainClearsTheAlertThenConnectsOnce) {
    model.signIn();
    show(QStringLiteral("RootView"));
    model.setAlert(AppAlert::connectFailed(true));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));

    ASSERT_TRUE(click(QStringLiteral("alertPrimaryButton")));
    EXPECT_FALSE(model.alert().has_value());
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !model.calls.isEmpty(); }));
    // Gives a second connect the chance to be recorded, so that the comparison with a one-entry
    // list really means once.
    settle();
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("connect")});
    // The connect ran after the alert was gone.
    ASSERT_EQ(model.alertsAtConnect.size(), 1u);
    // The fake keeps the alert it had at the time of each connect. An empty entry proves the
    // order: the alert was cleared first.
    EXPECT_FALSE(model.alertsAtConnect.front().has_value());
    EXPECT_TRUE(QuickHarness::waitFor([&] { return !shown(QStringLiteral("alertDialog")); }));
}

TEST_F(QuickTest, ASecondFailureShowsTheAlertAgain) {
    model.signIn();
    // The fake fails again from within the connect itself. If the alert were cleared after the
    // connect instead of before it, the new alert would be wiped out with the old one.
    model.onConnect = [](FakeCoreModel& m) {
        m.setAlert(AppAlert::connectFailed(false));
    };
    show(QStringLiteral("RootView"));
    model.setAlert(AppAlert::connectFailed(false));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
    ASSERT_TRUE(click(QStringLiteral("alertPrimaryButton")));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !model.calls.isEmpty(); }));
    EXPECT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
    // The second alert has the same id as the first, so the dialog has to come back although the
    // id alone shows no difference.
    EXPECT_EQ(model.alertId(), QStringLiteral("connect-false"));
}

TEST_F(QuickTest, ManageDevicesClosesTheAlertAndOpensTheSheetUntilItCloses) {
    model.signIn();
    show(QStringLiteral("RootView"));
    model.setAlert(AppAlert::deviceLimit(2));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
    // The counter may already have moved during set-up, so the test compares the difference and
    // not a fixed number.
    const int requests = model.windowRequest();

    ASSERT_TRUE(click(QStringLiteral("alertPrimaryButton")));
    EXPECT_FALSE(model.alert().has_value());
    EXPECT_TRUE(model.showDevices());
    EXPECT_EQ(model.windowRequest(), requests + 1);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("devicesView")); }));

    // Escape closes the sheet, which writes the flag back.
    key(Qt::Key_Escape);
    // With the flag back at false, the next request is a real change from false to true, which the
    // last step of this test depends on.
    EXPECT_TRUE(QuickHarness::waitFor([&] { return !model.showDevices(); }));
    EXPECT_TRUE(model.calls.isEmpty());

    // And it opens again on the next request.
    model.setShowDevices(true);
    EXPECT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("devicesView")); }));
}

// The first group has a primary button that acts, so its secondary one is clicked. The second
// group has one button, and that is the primary. In both, the alert must go without starting an
// operation or opening the devices sheet.
TEST_F(QuickTest, SecondaryAndSingleButtonsOnlyClose) {
    model.signIn();
    show(QStringLiteral("RootView"));
    for (const auto& alert : {AppAlert::deviceLimit(1), AppAlert::connectFailed(true)}) {
        model.setAlert(alert);
        ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
        ASSERT_TRUE(click(QStringLiteral("alertSecondaryButton")));
        EXPECT_FALSE(model.alert().has_value());
    }
    for (const auto& alert : {AppAlert::message(QStringLiteral("x")), AppAlert::sessionExpired(),
                              AppAlert::vpnPermission()}) {
        model.setAlert(alert);
        ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
        ASSERT_TRUE(click(QStringLiteral("alertPrimaryButton")));
        EXPECT_FALSE(model.alert().has_value());
    }
    settle();
    EXPECT_TRUE(model.calls.isEmpty());
    EXPECT_FALSE(model.showDevices());
}

// Two of these alerts have a separate button for declining, and the third has just one button,
// which Escape must then answer.
TEST_F(QuickTest, EscapeAnswersAnAlertWithItsCancellingButton) {
    model.signIn();
    show(QStringLiteral("RootView"));
    for (const auto& alert :
         {AppAlert::deviceLimit(1), AppAlert::connectFailed(true), AppAlert::sessionExpired()}) {
        model.setAlert(alert);
        ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
        key(Qt::Key_Escape);
        EXPECT_FALSE(model.alert().has_value());
        // Waiting here keeps the next round from mistaking the closing dialog for its own.
        EXPECT_TRUE(QuickHarness::waitFor([&] { return !shown(QStringLiteral("alertDialog")); }));
    }
    settle();
    EXPECT_TRUE(model.calls.isEmpty());
    EXPECT_FALSE(model.showDevices());
}

// An alert that comes over the open devices sheet: Escape closes the topmost
// layer only, the alert first and the sheet with the next press.
TEST_F(QuickTest, EscapeClosesTheAlertOverTheSheetBeforeTheSheet) {
    model.signIn();
    show(QStringLiteral("RootView"));
    const struct {
        const char* what;
        AppAlert alert;
    } rows[] = {
        {"with a cancelling button", AppAlert::connectFailed(true)},
        {"with one button", AppAlert::sessionExpired()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row ends with the sheet closed, so it is opened again here, before the alert, to
        // put the alert on top.
        model.setShowDevices(true);
        ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("devicesView")); }));
        model.setAlert(row.alert);
        ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));

        key(Qt::Key_Escape);
        EXPECT_FALSE(model.alert().has_value());
        EXPECT_TRUE(QuickHarness::waitFor([&] { return !shown(QStringLiteral("alertDialog")); }));
        // If the same key press also reached the sheet, the closing could follow a little later.
        // Settling first gives it time to show up before the sheet is checked.
        settle();
        EXPECT_TRUE(model.showDevices());
        EXPECT_TRUE(shown(QStringLiteral("devicesView")));

        key(Qt::Key_Escape);
        EXPECT_TRUE(QuickHarness::waitFor([&] { return !model.showDevices(); }));
        EXPECT_TRUE(QuickHarness::waitFor([&] { return !shown(QStringLiteral("devicesView")); }));
    }
    settle();
    EXPECT_TRUE(model.calls.isEmpty());
}

TEST_F(QuickTest, KeysDoNothingWhileAnAlertOrTheSheetIsUp) {
    model.signIn();
    show(QStringLiteral("RootView"));
    model.setAlert(AppAlert::sessionExpired());
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
    key(Qt::Key_Space);
    key(Qt::Key_Return);
    key(Qt::Key_K, Qt::ControlModifier);
    // Cleared through the model and not by a button, so the sheet is then tested without an alert
    // above it.
    model.dismissAlert();
    model.setShowDevices(true);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("devicesView")); }));
    key(Qt::Key_Space);
    key(Qt::Key_K, Qt::ControlModifier);
    // A key that got through might start its operation late, so an empty list means something only
    // after settling.
    settle();
    EXPECT_TRUE(model.calls.isEmpty());
}

TEST_F(QuickTest, ClicksBesideAnAlertOrTheSheetReachNothingBelow) {
    model.signIn();
    show(QStringLiteral("RootView"));
    model.setAlert(AppAlert::sessionExpired());
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
    // The connect button's centre lies beside the alert, the support link under an empty part
    // of the sheet.
    ASSERT_TRUE(click(QStringLiteral("connectButton")));
    // A click beside the alert must not close it either. The click reports success although the
    // button is covered, so that result alone does not show where it landed; the empty call list
    // at the end does.
    EXPECT_TRUE(shown(QStringLiteral("alertDialog")));

    model.dismissAlert();
    model.setShowDevices(true);
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("devicesView")); }));
    ASSERT_TRUE(click(QStringLiteral("supportLink")));
    settle();
    EXPECT_TRUE(model.calls.isEmpty());
    // The link would open a page through the workspace and not through a recorded call, so both
    // lists are checked.
    EXPECT_TRUE(model.workspace.openedURLs().isEmpty());
    EXPECT_TRUE(model.showDevices());
}

// The signed-in window, its alerts and the tray panel keep Qt Quick Controls
// (some megabytes of libraries and types) out of the process; only the
// onboarding, the devices sheet and the settings bring it in. Other tests load
// it, so the check runs in a process of its own.
TEST_F(QuickTest, TheSignedInWindowAndPanelLoadNoQtQuickControls) {
    // The first run only starts the copy and returns; the checks below run in the copy, where no
    // earlier test has loaded the library.
    if (!tovani::testing::isOwnProcessCopy()) {
        tovani::testing::rerunInOwnProcess();
        return;
    }
    // On Linux this file lists what is mapped into the process, including shared libraries. If it
    // cannot be read the result is false, which would suit the first two checks, but the last one
    // expects true and would fail.
    const auto controlsLoaded = [] {
        QFile maps(QStringLiteral("/proc/self/maps"));
        return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6QuickTemplates2");
    };
    // A library that is already loaded would make the later check meaningless. For the same reason
    // the views that must do without it come first and onboarding last.
    ASSERT_FALSE(controlsLoaded());
    model.updateReady(true);
    model.signIn();
    show(QStringLiteral("RootView"));
    model.setAlert(AppAlert::deviceLimit(2));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("alertDialog")); }));
    model.dismissAlert();
    model.updatePhase(app_core::Phase::connecting);
    settle();
    show(QStringLiteral("MenuBarView"), {300, 0});
    settle();
    EXPECT_FALSE(controlsLoaded());

    // The counter-check: onboarding does bring the library in, which proves that the search can
    // find it by this name.
    model.updateSession(std::nullopt);
    show(QStringLiteral("RootView"));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return find(QStringLiteral("onboardingView")); }));
    EXPECT_TRUE(controlsLoaded());
}

// The banner is followed from the progress view into onboarding, so it must survive the change of
// content.
TEST_F(QuickTest, ApprovalBannerFollowsTheActivatorOverEveryContent) {
    show(QStringLiteral("RootView"));
    EXPECT_FALSE(shown(QStringLiteral("approvalBanner")));
    model.updateNeedsApproval(true);
    EXPECT_TRUE(shown(QStringLiteral("approvalBanner")));
    model.updateReady(true);
    EXPECT_TRUE(QuickHarness::waitFor([&] { return find(QStringLiteral("onboardingView")); }));
    EXPECT_TRUE(shown(QStringLiteral("approvalBanner")));

    ASSERT_TRUE(click(QStringLiteral("approvalOpenSettings")));
    EXPECT_EQ(model.approvalSettingsOpened, 1);
    // Opening the settings does not count as approval. The banner stays until the model says that
    // approval is no longer needed.
    EXPECT_TRUE(shown(QStringLiteral("approvalBanner")));
    model.updateNeedsApproval(false);
    EXPECT_FALSE(shown(QStringLiteral("approvalBanner")));
}

TEST_F(QuickTest, TheApprovalBannerOffersNoSettingsWhereThereAreNone) {
    // Set before the view is shown, so the banner has this answer from the start. The banner
    // itself must still appear, just without the button.
    model.hasApprovalSettings = false;
    show(QStringLiteral("RootView"));
    model.updateNeedsApproval(true);
    EXPECT_TRUE(shown(QStringLiteral("approvalBanner")));
    EXPECT_FALSE(shown(QStringLiteral("approvalOpenSettings")));
}

} // namespace
} // namespace tovani::ui::testing
