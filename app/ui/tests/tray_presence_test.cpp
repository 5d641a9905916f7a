#include <QApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QWidget>
#include <gtest/gtest.h>

#include <cstdlib>

#include <xcb/xcb.h>

#include "app/shell/app_shell.h"
#include "app/shell/tray_controller.h"
#include "app/shell/tray_host.h"
#include "app/shell/tray_presence.h"
#include "app/shell/xcb_tray_selection.h"
#include "app/ui/testing/fake_core_model.h"
#include "app/ui/testing/quick_harness.h"
#include "app/ui/tests/fake_tray_selection.h"
#include "testsupport/rerun_test.h"

namespace tovani::ui::testing {
namespace {

using namespace std::chrono_literals;

// A desktop often starts its XEmbed tray after the app: the icon appears when
// the tray takes the system-tray selection, and goes when it ends.
TEST(XEmbedTrayTest, ATrayThatStartsAfterTheAppGetsTheIcon) {
    FakeCoreModel model;
    QuickHarness harness(model);
    AppShell shell(harness.engine(), model);
    auto selection = std::make_unique<FakeTraySelection>();
    auto& xembed = *selection;
    TrayPresence presence(model, shell,
                          std::make_unique<TrayHost>(QDBusConnection(QStringLiteral("no bus")),
                                                     std::move(selection)));
    QSignalSpy changed(&presence, &TrayPresence::trayChanged);
    shell.showMainWindow();
    EXPECT_EQ(presence.tray(), nullptr);
    EXPECT_TRUE(shell.quitsWithMainWindow());

    xembed.setOwned(true);
    ASSERT_NE(presence.tray(), nullptr);
    EXPECT_TRUE(presence.tray()->icon().isVisible());
    EXPECT_FALSE(shell.quitsWithMainWindow());
    // Another owner taking over is no new tray for the app.
    xembed.setOwned(true);
    EXPECT_EQ(changed.count(), 1);

    xembed.setOwned(false);
    EXPECT_EQ(presence.tray(), nullptr);
    EXPECT_TRUE(shell.quitsWithMainWindow());
    EXPECT_EQ(changed.count(), 2);
}

// When the last tray ends, the app is as if it never had one: a main window
// hidden into the tray comes back, and closing it quits. A tray of the other
// kind that stays keeps the icon.
TEST(TrayPresenceTest, WithNoTrayLeftTheAppIsAsIfItNeverHadOne) {
    if (!tovani::testing::isPrivateKeyringCopy()) {
        // A bus of its own: the desktop's real tray stays out of it.
        tovani::testing::rerunInPrivateKeyring();
        return;
    }
    enum class Trays { xembed, watcher, both };
    const struct {
        const char* what;
        Trays trays;
        bool windowHidden;
        bool trayLeft;
    } rows[] = {
        {"the XEmbed tray ends, the window hidden", Trays::xembed, true, false},
        {"the XEmbed tray ends, the window shown", Trays::xembed, false, false},
        {"the StatusNotifier watcher ends, the window hidden", Trays::watcher, true, false},
        {"the XEmbed tray ends, the watcher stays", Trays::both, true, true},
    };
    int round = 0;
    for (const auto& row : rows) {
        const QString hostName = QStringLiteral("tray-host-%1").arg(++round);
        auto host = QDBusConnection::connectToBus(QDBusConnection::SessionBus, hostName);
        if (row.trays != Trays::xembed) {
            ASSERT_TRUE(host.registerService(TrayHost::watcherService())) << row.what;
        }
        FakeCoreModel model;
        QuickHarness harness(model);
        AppShell shell(harness.engine(), model);
        auto selection = std::make_unique<FakeTraySelection>(row.trays != Trays::watcher);
        auto& xembed = *selection;
        TrayPresence presence(
            model, shell,
            std::make_unique<TrayHost>(QDBusConnection::sessionBus(), std::move(selection)));
        ASSERT_NE(presence.tray(), nullptr) << row.what;
        shell.showMainWindow();
        if (row.windowHidden) {
            shell.mainWindow()->close();
            ASSERT_FALSE(shell.isMainWindowVisible()) << row.what;
        }
        QSignalSpy quit(&model, &CoreModel::quitRequested);

        if (row.trays == Trays::watcher) {
            ASSERT_TRUE(host.unregisterService(TrayHost::watcherService())) << row.what;
        } else {
            xembed.setOwned(false);
        }
        if (row.trayLeft) {
            QuickHarness::settle();
            EXPECT_NE(presence.tray(), nullptr) << row.what;
        } else {
            EXPECT_TRUE(QuickHarness::waitFor([&] { return presence.tray() == nullptr; }))
                << row.what;
        }
        EXPECT_EQ(shell.isMainWindowVisible(), !(row.windowHidden && row.trayLeft)) << row.what;
        EXPECT_EQ(quit.count(), 0) << row.what;

        shell.showMainWindow();
        shell.mainWindow()->close();
        QuickHarness::settle();
        EXPECT_EQ(quit.count(), row.trayLeft ? 0 : 1) << row.what;
        QDBusConnection::disconnectFromBus(hostName);
    }
}

constexpr auto kOnDisplayMarker = "TOVANI_TEST_ON_X_DISPLAY";

// Whether Qt's tray icon window sits inside a tray rather than on the root window.
bool iconEmbedded() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() != QLatin1String("QSystemTrayIconSys") ||
            !widget->testAttribute(Qt::WA_WState_Created)) {
            continue;
        }
        auto* tree = xcb_query_tree_reply(
            x11->connection(), xcb_query_tree(x11->connection(), xcb_window_t(widget->winId())),
            nullptr);
        const bool embedded = tree && tree->parent != tree->root;
        std::free(tree);
        if (embedded) {
            return true;
        }
    }
    return false;
}

// The real thing on a display of its own: an XEmbed tray (trayer) started
// after the app holds the icon, and when it ends the hidden window comes back.
TEST(XEmbedTrayOnDisplayTest, ATrayStartedAfterTheAppHoldsTheIcon) {
    const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
    if (!qEnvironmentVariableIsSet(kOnDisplayMarker)) {
        const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        if (xvfbRun.isEmpty() || trayer.isEmpty()) {
            GTEST_SKIP() << "needs xvfb-run and trayer (scripts/install-deps.sh)";
        }
        // No session bus: a StatusNotifier host there would take Qt's icon off X11.
        tovani::testing::rerunCurrentTest(
            xvfbRun,
            {QStringLiteral("-a"), QStringLiteral("env"), QStringLiteral("QT_QPA_PLATFORM=xcb"),
             QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tovani-test-bus")},
            kOnDisplayMarker, 90s);
        return;
    }
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    FakeCoreModel model;
    QuickHarness harness(model);
    AppShell shell(harness.engine(), model);
    auto selection = XcbTraySelection::ofThisDisplay();
    ASSERT_NE(selection, nullptr);
    ASSERT_FALSE(selection->owned());
    TrayPresence presence(model, shell,
                          std::make_unique<TrayHost>(QDBusConnection(QStringLiteral("no bus")),
                                                     std::move(selection)));
    shell.showMainWindow();
    ASSERT_EQ(presence.tray(), nullptr);

    QProcess tray;
    tray.setProcessChannelMode(QProcess::ForwardedChannels);
    tray.start(trayer, {});
    ASSERT_TRUE(tray.waitForStarted());
    ASSERT_TRUE(QuickHarness::waitFor([&] { return presence.tray() != nullptr; }, 30000));
    EXPECT_TRUE(QuickHarness::waitFor(&iconEmbedded, 30000));
    EXPECT_FALSE(shell.quitsWithMainWindow());

    shell.mainWindow()->close();
    ASSERT_FALSE(shell.isMainWindowVisible());
    tray.terminate();
    ASSERT_TRUE(tray.waitForFinished(10000));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return presence.tray() == nullptr; }, 30000));
    EXPECT_TRUE(shell.isMainWindowVisible());
    EXPECT_TRUE(shell.quitsWithMainWindow());
}

} // namespace
} // namespace tovani::ui::testing
