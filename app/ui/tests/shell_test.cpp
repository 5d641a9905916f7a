/*
 * Checks the shell around the app's views: which windows open and when, what the tray item offers,
 * and which actions quit. Tests change a fake model and then look at the AppShell built over it,
 * or at the tray objects that take both. Closing a window only hides it, so the shell hands out
 * the same window later. Whether a tray is present decides if closing the main window quits, which
 * is tested first with a fake tray selection and then with a real watcher service on a session bus
 * of the test's own.
 */
#include <QDBusConnection>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "app/shell/app_shell.h"
#include "app/shell/application.h"
#include "app/ui/style/localized.h"
#include "app/ui/style/palette.h"
#include "app/ui/testing/fake_core_model.h"
#include "app/ui/testing/quick_harness.h"
#include "app/ui/tests/fake_tray_selection.h"
#include "app/shell/tray_controller.h"
#include "app/shell/tray_host.h"
#include "app/shell/tray_presence.h"
#include "testsupport/rerun_test.h"

namespace tovani::ui::testing {
namespace {

using app_core::AppAlert;
using app_core::Phase;

// The order of the members matters: the harness is built on the model and the shell on the
// harness's engine, and they are destroyed in the reverse order.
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
    // The size equals both the minimum and the maximum below, which is what keeps the window from
    // being resized.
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
        // With CustomizeWindowHint set, Qt takes the title bar buttons from the individual hints,
        // so leaving out the maximize hint removes that button while close and minimize have to be
        // named.
        const auto flags = fixed->flags();
        EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint)) << qPrintable(fixed->objectName());
        EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint))
            << qPrintable(fixed->objectName());
        EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint)) << qPrintable(fixed->objectName());
        EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint))
            << qPrintable(fixed->objectName());
    }
}

// Does not use the fixture, which builds its shell before the test body runs: here the alert must
// already be set when the shell first sees the model.
TEST(WindowRequest, TheValueAtStartOpensNothing) {
    FakeCoreModel model;
    model.setAlert(AppAlert::sessionExpired());
    QuickHarness harness(model);
    AppShell shell(harness.engine(), model);
    // Gives a request that was merely queued the time to open a window, so the null check below
    // also covers a late one.
    QuickHarness::settle();
    EXPECT_EQ(shell.mainWindow(), nullptr);
}

TEST_F(ShellTest, WindowRequestOpensTheMainWindowOnlyWhenItIsNotVisible) {
    EXPECT_EQ(shell.mainWindow(), nullptr);

    QSignalSpy shown(&shell, &AppShell::mainWindowShown);
    // There is no settling between the request and the checks, so the shell has to open the window
    // within the model's call. The signal count then goes 1, 1, 2: opened, already visible, shown
    // again after closing.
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
    // Being signed out disables the item in whichever phase is tried, while caption and icon still
    // follow the phase. For example, signed out and connected gives petCtaDisconnect, disabled,
    // with the tray_connected icon.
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
        // Every row sets both the session and the phase, so its result does not depend on the row
        // before it.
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

    // While connecting, the caption is still petCtaConnect, yet triggering the item calls
    // disconnect, which gives up the attempt. The list is compared whole, so none of the steps
    // above may have recorded a call either.
    model.updatePhase(Phase::connecting);
    item.trigger();
    QuickHarness::settle();
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("disconnect")});
}

// The menu follows the app's scheme as it changes, not the desktop's widget palette.
TEST_F(ShellTest, TrayMenuTakesTheSchemesColours) {
    auto& palette = Palette::shared();
    // The palette is shared by the whole process, so its scheme is saved here and put back at the
    // end for the tests that follow.
    const bool wasDark = palette.dark();
    palette.setDark(false);
    TrayController tray(model, shell);
    QMenu* menu = tray.icon().contextMenu();
    ASSERT_NE(menu, nullptr);
    // The tray is built while the scheme is light, so dark, light, dark makes each step a real
    // change that the existing menu has to follow.
    for (const bool dark : {true, false, true}) {
        palette.setDark(dark);
        EXPECT_EQ(menu->palette().color(QPalette::Window), palette.panelBackground()) << dark;
        EXPECT_EQ(menu->palette().color(QPalette::WindowText), palette.ink()) << dark;
    }
    palette.setDark(wasDark);
}

// A tray host that is there or not, without a bus.
std::unique_ptr<TrayHost> fixedTray(bool present) {
    // A QDBusConnection made from a name that was never connected is not connected, so the
    // desktop's own tray cannot affect the answer; it comes from the fake selection alone.
    return std::make_unique<TrayHost>(QDBusConnection(QStringLiteral("no bus")),
                                      std::make_unique<FakeTraySelection>(present));
}

// Ctrl+Q quits from every window; closing the main window quits only while
// no tray icon can bring it back. Quitting is the model's Quit, the same as
// the tray's, which leaves a running tunnel alone.
TEST(QuitPaths, CtrlQFromEveryWindowAndClosingTheMainWindowWithoutATray) {
    enum class Window { main, settings, panel };
    enum class Action { ctrlQ, plainQ, close };
    const struct {
        const char* what;
        bool tray;
        Window window;
        Action action;
        bool quits;
    } rows[] = {
        {"tray, Ctrl+Q in the main window", true, Window::main, Action::ctrlQ, true},
        {"tray, Ctrl+Q in settings", true, Window::settings, Action::ctrlQ, true},
        {"tray, Ctrl+Q in the panel", true, Window::panel, Action::ctrlQ, true},
        {"tray, closing the main window", true, Window::main, Action::close, false},
        {"tray, closing settings", true, Window::settings, Action::close, false},
        {"no tray, Ctrl+Q in the main window", false, Window::main, Action::ctrlQ, true},
        {"no tray, Ctrl+Q in settings", false, Window::settings, Action::ctrlQ, true},
        {"no tray, closing the main window", false, Window::main, Action::close, true},
        {"no tray, closing settings", false, Window::settings, Action::close, false},
        {"no tray, Q alone in the main window", false, Window::main, Action::plainQ, false},
    };
    for (const auto& row : rows) {
        // Everything is built anew for each row, so the windows and quit signals of one row cannot
        // show up in the next.
        FakeCoreModel model;
        QuickHarness harness(model);
        AppShell shell(harness.engine(), model);
        TrayPresence presence(model, shell, fixedTray(row.tray));
        // Makes sure the row really runs with the tray state it names before its result is judged.
        ASSERT_EQ(presence.tray() != nullptr, row.tray) << row.what;
        QSignalSpy quit(&model, &CoreModel::quitRequested);

        // The main window is open in every row, also when the action goes to settings or the
        // panel. Closing settings without a tray therefore leaves the main window on screen, and
        // the app must not quit.
        shell.showMainWindow();
        QQuickWindow* window = shell.mainWindow();
        if (row.window == Window::settings) {
            shell.openSettings();
            window = shell.settingsWindow();
        } else if (row.window == Window::panel) {
            shell.togglePanel(std::nullopt);
            window = shell.panel();
        }
        ASSERT_NE(window, nullptr) << row.what;
        ASSERT_TRUE(window->isVisible()) << row.what;
        switch (row.action) {
        case Action::ctrlQ:
            QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
            break;
        // The counterpart to Ctrl+Q: the letter alone must not quit.
        case Action::plainQ:
            QTest::keyClick(window, Qt::Key_Q);
            break;
        case Action::close:
            window->close();
            EXPECT_FALSE(window->isVisible()) << row.what;
            break;
        }
        // Settling before counting lets a delayed quit be seen in the rows that expect none. The
        // count must be exactly 1 in the others, so quitting twice fails as well.
        QuickHarness::settle();
        EXPECT_EQ(quit.count(), row.quits ? 1 : 0) << row.what;
    }
}

// A desktop often starts the app before its tray: the icon appears when a
// StatusNotifierWatcher registers on the session bus, and goes with it.
TEST(TrayPresenceTest, IconComesAndGoesWithTheTrayHostOnTheSessionBus) {
    // The first process only starts the copy and returns; the checks below run in the copy, where
    // this condition is false.
    if (!tovani::testing::isPrivateKeyringCopy()) {
        // A bus of its own: the desktop's real tray stays out of it.
        tovani::testing::rerunInPrivateKeyring();
        return;
    }
    auto bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected());
    FakeCoreModel model;
    QuickHarness harness(model);
    AppShell shell(harness.engine(), model);
    TrayPresence presence(model, shell, std::make_unique<TrayHost>(bus));
    // Starts counting after the presence is built: 1 when the icon appears and 2 when it goes.
    QSignalSpy changed(&presence, &TrayPresence::trayChanged);
    shell.showMainWindow();
    EXPECT_EQ(presence.tray(), nullptr);
    EXPECT_TRUE(shell.quitsWithMainWindow());

    const QString hostName = QStringLiteral("tray-host");
    {
        // A second, separately named connection plays the desktop's tray host, apart from the
        // connection the app uses. The block limits the life of this handle, so that it is gone
        // before the connection is dropped by name below.
        auto host = QDBusConnection::connectToBus(QDBusConnection::SessionBus, hostName);
        ASSERT_TRUE(host.registerService(TrayHost::watcherService()));
        ASSERT_TRUE(QuickHarness::waitFor([&] { return presence.tray() != nullptr; }));
        EXPECT_TRUE(presence.tray()->icon().isVisible());
        EXPECT_FALSE(shell.quitsWithMainWindow());
        EXPECT_EQ(changed.count(), 1);

        // Now closing the main window keeps the app in the tray.
        QSignalSpy quit(&model, &CoreModel::quitRequested);
        shell.mainWindow()->close();
        QuickHarness::settle();
        EXPECT_EQ(quit.count(), 0);
        // Shown again so that the main window is open at the moment the icon goes away.
        shell.showMainWindow();

        ASSERT_TRUE(host.unregisterService(TrayHost::watcherService()));
        ASSERT_TRUE(QuickHarness::waitFor([&] { return presence.tray() == nullptr; }));
        EXPECT_TRUE(shell.quitsWithMainWindow());
        EXPECT_EQ(changed.count(), 2);
    }
    // Frees the name, so that connecting under it below makes a new connection instead of
    // returning the old one.
    QDBusConnection::disconnectFromBus(hostName);

    // And back when a host registers again.
    auto again = QDBusConnection::connectToBus(QDBusConnection::SessionBus, hostName);
    ASSERT_TRUE(again.registerService(TrayHost::watcherService()));
    EXPECT_TRUE(QuickHarness::waitFor([&] { return presence.tray() != nullptr; }));
    QDBusConnection::disconnectFromBus(hostName);
}

// Covers all four combinations: only false with true hides the window from the taskbar. With false
// as the second argument the result is true whatever the first one is.
TEST(TaskbarPolicy, HiddenOnlyWhenTheTrayCanBringTheWindowBack) {
    EXPECT_TRUE(showsInTaskbar(true, true));
    EXPECT_FALSE(showsInTaskbar(false, true));
    EXPECT_TRUE(showsInTaskbar(true, false));
    EXPECT_TRUE(showsInTaskbar(false, false));
}

} // namespace
} // namespace tovani::ui::testing
