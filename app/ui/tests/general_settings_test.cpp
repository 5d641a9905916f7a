/*
 * Drives the settings view with clicks and compares its switches with what is stored behind them.
 * The login switch is backed by a real autostart entry in a temporary folder, which the tests also
 * change directly to play the part of the user or another program. The view reads that entry when
 * the General tab is shown, so tests leave the tab and come back to force a fresh read. The other
 * switches are checked against the model's settings and its recorded calls.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/ui/settings/launch_at_login.h"
#include "app/ui/style/localized.h"
#include "app/ui/tests/quick_test.h"
#include "platform/desktop/xdg_autostart_login_item.h"

namespace tovani::ui::testing {
namespace {

// The messages logged while it lives.
class LogCapture {
public:
    // Clears the shared list first, so messages from an earlier capture are not counted. Captures
    // must not overlap, since they would share one list.
    LogCapture() {
        lines().clear();
        // Qt takes a plain function pointer here, so the lambda can capture nothing and has to
        // reach its list through a static function.
        previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&,
                                              const QString& message) { lines().append(message); });
    }
    // Puts the earlier handler back, so logging returns to normal at the end of the enclosing
    // block.
    ~LogCapture() { qInstallMessageHandler(previous_); }
    static QStringList& lines() {
        static QStringList captured;
        return captured;
    }

private:
    QtMessageHandler previous_ = nullptr;
};

// The settings view over a login item in a temporary XDG config folder.
class GeneralSettingsTest : public QuickTest {
protected:
    // The login item has to be in place before a test calls show, because the view reads it on
    // showing. The test keeps its own pointer to the same item and can so change the entry without
    // going through the switch.
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        platform::XdgAutostartLoginItem::Options options;
        options.configFolder = config.path();
        item = std::make_shared<platform::XdgAutostartLoginItem>(options);
        LaunchAtLogin::setLoginItem(item);
    }
    // Clears the static login item, so that a later test does not reach an entry in a folder that
    // is about to be removed.
    void TearDown() override { LaunchAtLogin::setLoginItem(nullptr); }

    bool entryExists() const { return QFile::exists(item->entryPath()); }
    // Looks the switch up afresh on each call and dereferences it unchecked, so the named item
    // must exist in the current view.
    bool checked(const QString& name) const { return find(name)->property("checked").toBool(); }
    void showTab(const QString& tab) {
        ASSERT_TRUE(click(tab));
        settle();
    }

    // Declared before the item, so the folder outlives it: members are destroyed in reverse order.
    QTemporaryDir config;
    std::shared_ptr<platform::XdgAutostartLoginItem> item;
};

TEST_F(GeneralSettingsTest, OpensOnGeneralWithFourTabsInOrder) {
    auto* view = show(QStringLiteral("SettingsView"), {520, 440});
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->implicitWidth(), 520);
    EXPECT_EQ(view->implicitHeight(), 440);

    const QStringList tabs{QStringLiteral("tabGeneral"), QStringLiteral("tabConnection"),
                           QStringLiteral("tabAccount"), QStringLiteral("tabAbout")};
    const QStringList keys{QStringLiteral("macTabGeneral"), QStringLiteral("connectionTitle"),
                           QStringLiteral("profileTitle"), QStringLiteral("macTabAbout")};
    // Starts below zero so that a first tab at x = 0 still counts as further right.
    qreal left = -1;
    for (int i = 0; i < tabs.size(); ++i) {
        auto* tab = find(tabs[i]);
        ASSERT_NE(tab, nullptr) << qPrintable(tabs[i]);
        EXPECT_EQ(QuickHarness::text(tab), localized(keys[i]));
        // Scene coordinates make the positions comparable whatever parent each tab has.
        const qreal x = tab->mapToScene({0, 0}).x();
        EXPECT_GT(x, left) << qPrintable(tabs[i]);
        left = x;
    }
    EXPECT_TRUE(shown(QStringLiteral("generalSettings")));
    EXPECT_FALSE(shown(QStringLiteral("connectionSettings")));
    EXPECT_FALSE(shown(QStringLiteral("accountSettings")));
    EXPECT_FALSE(shown(QStringLiteral("aboutSettings")));
}

TEST_F(GeneralSettingsTest, LaunchAtLoginFollowsTheAutostartEntry) {
    // A result that tests true means failure here, hence the inverted assertion; the same holds
    // for unregisterItem below.
    ASSERT_FALSE(item->registerItem());
    show(QStringLiteral("SettingsView"), {520, 440});
    const QString toggle = QStringLiteral("launchAtLoginSwitch");
    // Starts off and is corrected by the read on showing.
    ASSERT_TRUE(QuickHarness::waitFor([&] { return checked(toggle); }));
    EXPECT_TRUE(entryExists());

    ASSERT_TRUE(click(toggle));
    EXPECT_FALSE(checked(toggle));
    EXPECT_FALSE(entryExists());

    ASSERT_TRUE(click(toggle));
    EXPECT_TRUE(checked(toggle));
    EXPECT_TRUE(entryExists());

    // Changed behind the app's back: the next showing of the tab reads it again.
    showTab(QStringLiteral("tabAbout"));
    ASSERT_FALSE(item->unregisterItem());
    showTab(QStringLiteral("tabGeneral"));
    EXPECT_FALSE(checked(toggle));
    EXPECT_FALSE(entryExists());
}

TEST_F(GeneralSettingsTest, SwitchedOffEntryShowsOffAndIsLeftAlone) {
    ASSERT_TRUE(QDir().mkpath(config.filePath(QStringLiteral("autostart"))));
    QFile entry(item->entryPath());
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Tovani\nHidden=true\n");
    entry.close();
    // An off switch gives nothing to wait for, since it also starts off. Settling first gives the
    // read on showing its chance to turn it on wrongly.
    show(QStringLiteral("SettingsView"), {520, 440});
    settle();
    EXPECT_FALSE(checked(QStringLiteral("launchAtLoginSwitch")));
    // Nothing changed on showing, so nothing was written.
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(entry.readAll().contains("Hidden=true"));
}

// Showing the tab, also again and again, reads the user's entry and never
// writes it back: neither its words nor its modification time change.
TEST_F(GeneralSettingsTest, ShowingTheTabLeavesAnEntryThatAgreesUntouched) {
    const struct {
        const char* what;
        QByteArray entry;
        bool shown;
    } rows[] = {
        {"enabled, written by hand",
         "[Desktop Entry]\n# mine\nType=Application\nName=Tovani (mine)\nExec=/opt/t --x\n", true},
        {"hidden", "[Desktop Entry]\nType=Application\nName=Tovani\nHidden=true\n", false},
        {"switched off for GNOME",
         "[Desktop Entry]\nType=Application\nExec=tovani\nX-GNOME-Autostart-enabled=false\n",
         false},
    };
    ASSERT_TRUE(QDir().mkpath(config.filePath(QStringLiteral("autostart"))));
    // A time far in the past, so that even a rewrite with identical bytes would show in the
    // modification time.
    const QDateTime old = QDateTime::fromSecsSinceEpoch(1'600'000'000, Qt::UTC);
    const QString toggle = QStringLiteral("launchAtLoginSwitch");
    for (const auto& row : rows) {
        QFile entry(item->entryPath());
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
        entry.write(row.entry);
        entry.close();
        // The time is set after the content has been written and closed, as writing would move it
        // again. setFileTime needs an open file, and ReadWrite opens it without truncating.
        ASSERT_TRUE(entry.open(QIODevice::ReadWrite));
        ASSERT_TRUE(entry.setFileTime(old, QFileDevice::FileModificationTime));
        entry.close();

        show(QStringLiteral("SettingsView"), {520, 440});
        // For the two rows that expect off, this can hold before the entry is read, as the switch
        // starts off. The check after the tab has been left and shown again covers them.
        EXPECT_TRUE(QuickHarness::waitFor([&] { return checked(toggle) == row.shown; }))
            << row.what;
        showTab(QStringLiteral("tabAbout"));
        showTab(QStringLiteral("tabGeneral"));
        EXPECT_EQ(checked(toggle), row.shown) << row.what;

        ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << row.what;
        // Compares the whole file byte for byte, so a lost comment or a changed Exec line fails as
        // well as a changed state.
        EXPECT_EQ(entry.readAll(), row.entry) << row.what;
        EXPECT_EQ(QFileInfo(entry).lastModified(), old) << row.what;
        entry.close();
    }
}

TEST_F(GeneralSettingsTest, FailedRegistrationIsLoggedAndKeepsTheSwitchUntilShownAgain) {
    // A file where the autostart folder belongs: the entry cannot be written.
    QFile blocker(config.filePath(QStringLiteral("autostart")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    show(QStringLiteral("SettingsView"), {520, 440});
    const QString toggle = QStringLiteral("launchAtLoginSwitch");
    settle();
    ASSERT_FALSE(checked(toggle));

    {
        // Capturing starts after the view has settled, so the single message expected below can
        // only come from the click and what follows it.
        LogCapture log;
        ASSERT_TRUE(click(toggle));
        EXPECT_TRUE(checked(toggle));
        ASSERT_EQ(LogCapture::lines().size(), 1) << qPrintable(LogCapture::lines().join('\n'));
        EXPECT_TRUE(LogCapture::lines().first().startsWith(QStringLiteral("launch at login: ")))
            << qPrintable(LogCapture::lines().first());
    }
    EXPECT_FALSE(entryExists());

    // Showing another tab does not correct the switch. Only the return to General reads the entry
    // again, finds none and turns it off.
    showTab(QStringLiteral("tabConnection"));
    EXPECT_TRUE(checked(toggle));
    showTab(QStringLiteral("tabGeneral"));
    EXPECT_FALSE(checked(toggle));
}

TEST_F(GeneralSettingsTest, SwitchesWriteTheirSettings) {
    show(QStringLiteral("SettingsView"), {520, 440});
    auto& settings = model.settings();
    ASSERT_FALSE(settings.connectOnLaunch());
    ASSERT_TRUE(settings.showInDock());
    ASSERT_TRUE(settings.alwaysOn());

    ASSERT_TRUE(click(QStringLiteral("connectOnLaunchSwitch")));
    EXPECT_TRUE(settings.connectOnLaunch());
    // Looks in the underlying store too, so a value held only by the settings object would not
    // pass.
    EXPECT_TRUE(settings.defaults().boolean(QStringLiteral("connectOnLaunch")));
    EXPECT_TRUE(checked(QStringLiteral("connectOnLaunchSwitch")));

    ASSERT_TRUE(click(QStringLiteral("showInDockSwitch")));
    EXPECT_FALSE(settings.showInDock());
    EXPECT_FALSE(checked(QStringLiteral("showInDockSwitch")));
    ASSERT_TRUE(click(QStringLiteral("showInDockSwitch")));
    EXPECT_TRUE(settings.showInDock());

    // Always on goes through the core, which stores the value; the switch follows the store.
    ASSERT_TRUE(click(QStringLiteral("alwaysOnSwitch")));
    // Waits where the other switches are checked at once, because the new value comes back through
    // the core.
    ASSERT_TRUE(QuickHarness::waitFor([&] { return !checked(QStringLiteral("alwaysOnSwitch")); }));
    // Compares the whole list, which also shows that the clicks on the two other switches made no
    // recorded call.
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("setAlwaysOn(false)")});
    EXPECT_FALSE(settings.alwaysOn());

    // A change made elsewhere shows at once.
    settings.setConnectOnLaunch(false);
    EXPECT_FALSE(checked(QStringLiteral("connectOnLaunchSwitch")));
}

} // namespace
} // namespace tovani::ui::testing
