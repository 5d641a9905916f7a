#include <QGuiApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/shell/app_shell.h"
#include "app/shell/application.h"
#include "app/ui/style/localized.h"
#include "app/ui/testing/fake_core_model.h"
#include "app/ui/testing/quick_harness.h"
#include "app/shell/tray_controller.h"

namespace tovani::ui::testing {
namespace {

using app_core::AppAlert;
using app_core::Phase;

class ShellTest : public ::testing::Test {
protected:
    FakeCoreModel model;
    QuickHarness harness{model};
    AppShell shell{harness.engine(), model};
};

TEST_F(ShellTest, MainWindowIsTheFixedTovaniWindow) {
    shell.showMainWindow();
    auto* window = shell.mainWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->objectName(), QStringLiteral("main"));
    EXPECT_EQ(window->title(), localized(QStringLiteral("Tovani")));
    EXPECT_EQ(window->size(), QSize(420, 640));
    EXPECT_EQ(window->minimumSize(), QSize(420, 640));
    EXPECT_EQ(window->maximumSize(), QSize(420, 640));
    EXPECT_TRUE(shell.isMainWindowVisible());

    // There is only ever one.
    window->close();
    EXPECT_FALSE(shell.isMainWindowVisible());
    shell.showMainWindow();
    EXPECT_EQ(shell.mainWindow(), window);
    EXPECT_TRUE(window->isVisible());

    shell.openSettings();
    ASSERT_NE(shell.settingsWindow(), nullptr);
    EXPECT_EQ(shell.settingsWindow()->minimumSize(), QSize(520, 440));
    EXPECT_EQ(shell.settingsWindow()->maximumSize(), QSize(520, 440));

    // Fixed in size, neither frame offers to maximize; the window manager is told so.
    for (auto* fixed :
         {static_cast<QWindow*>(window), static_cast<QWindow*>(shell.settingsWindow())}) {
        const auto flags = fixed->flags();
        EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint)) << qPrintable(fixed->objectName());
        EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint))
            << qPrintable(fixed->objectName());
        EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint)) << qPrintable(fixed->objectName());
        EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint))
            << qPrintable(fixed->objectName());
    }
}

TEST(WindowRequest, TheValueAtStartOpensNothing) {
    FakeCoreModel model;
    model.setAlert(AppAlert::sessionExpired());
    QuickHarness harness(model);
    AppShell shell(harness.engine(), model);
    QuickHarness::settle();
    EXPECT_EQ(shell.mainWindow(), nullptr);
}

TEST_F(ShellTest, WindowRequestOpensTheMainWindowOnlyWhenItIsNotVisible) {
    EXPECT_EQ(shell.mainWindow(), nullptr);

    QSignalSpy shown(&shell, &AppShell::mainWindowShown);
    model.setShowDevices(true);
    ASSERT_NE(shell.mainWindow(), nullptr);
    EXPECT_TRUE(shell.mainWindow()->isVisible());
    EXPECT_EQ(shown.count(), 1);

    // Visible: a request changes nothing.
    model.setAlert(AppAlert::vpnPermission());
    EXPECT_EQ(shown.count(), 1);

    // Closed (hidden): the same window comes back.
    auto* window = shell.mainWindow();
    window->close();
    model.setAlert(AppAlert::connectFailed(true));
    EXPECT_EQ(shown.count(), 2);
    EXPECT_EQ(shell.mainWindow(), window);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(ShellTest, ModelWindowActionsReachTheShell) {
    model.openSettings();
    ASSERT_NE(shell.settingsWindow(), nullptr);
    EXPECT_TRUE(shell.settingsWindow()->isVisible());
    model.openMainWindow();
    ASSERT_NE(shell.mainWindow(), nullptr);
    EXPECT_TRUE(shell.mainWindow()->isVisible());
}

TEST_F(ShellTest, TrayConnectionItemFollowsPhaseAndSignIn) {
    TrayController tray(model, shell);
    auto& item = tray.connectionAction();
    EXPECT_EQ(item.shortcut(), QKeySequence(QStringLiteral("Ctrl+K")));
    struct Row {
        bool signedIn;
        Phase phase;
        const char* caption;
        bool enabled;
        const char* icon;
    };
    for (const auto& row : {
             Row{false, Phase::disconnected, "petCtaConnect", false, "tray_disconnected"},
             Row{false, Phase::connected, "petCtaDisconnect", false, "tray_connected"},
             Row{true, Phase::disconnected, "petCtaConnect", true, "tray_disconnected"},
             Row{true, Phase::connecting, "petCtaConnect", true, "tray_transition"},
             Row{true, Phase::connected, "petCtaDisconnect", true, "tray_connected"},
             Row{true, Phase::disconnecting, "petCtaConnect", false, "tray_transition"},
         }) {
        if (row.signedIn) {
            model.signIn();
        } else {
            model.updateSession(std::nullopt);
        }
        model.updatePhase(row.phase);
        EXPECT_EQ(item.text(), localized(QString::fromLatin1(row.caption)));
        EXPECT_EQ(item.isEnabled(), row.enabled);
        EXPECT_TRUE(
            TrayController::iconPath(model.phase()).contains(QString::fromLatin1(row.icon)));
    }

    model.updatePhase(Phase::connecting);
    item.trigger();
    QuickHarness::settle();
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("disconnect")});
}

TEST(TaskbarPolicy, HiddenOnlyWhenTheTrayCanBringTheWindowBack) {
    EXPECT_TRUE(showsInTaskbar(true, true));
    EXPECT_FALSE(showsInTaskbar(false, true));
    EXPECT_TRUE(showsInTaskbar(true, false));
    EXPECT_TRUE(showsInTaskbar(false, false));
}

} // namespace
} // namespace tovani::ui::testing
