/*
 * Drives the settings window with clicks and key presses, and checks what a new showing starts
 * with and what Escape and Ctrl+W do. The fixture installs the login item and signs the model in
 * before it shows the window, and each test then keeps working on that same window. Tests go
 * through rows: a row leaves the window in some state, closes or hides it, and uses reopen() to
 * bring it back. Since rows share one window and one model, what a row sets on the model is still
 * there for the next.
 */
#include <QQuickWindow>
#include <QTemporaryDir>

#include <QTest>

#include <functional>
#include <memory>
#include <string_view>

#include "app/ui/settings/launch_at_login.h"
#include "app/ui/tests/quick_test.h"
#include "platform/desktop/xdg_autostart_login_item.h"

namespace tovani::ui::testing {
namespace {

// The settings window itself, over a login item in a temporary XDG config folder.
class SettingsWindowTest : public QuickTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        platform::XdgAutostartLoginItem::Options options;
        options.configFolder = config.path();
        // The login item is set on the class, not on an object, so it has to be in place before
        // the window is created and must be cleared in TearDown.
        LaunchAtLogin::setLoginItem(std::make_shared<platform::XdgAutostartLoginItem>(options));
        model.updateReady(true);
        model.signIn();
        window = harness.showWindow(QStringLiteral("SettingsWindow"));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use
        // window without a null check. TearDown still runs.
        ASSERT_NE(window, nullptr) << qPrintable(harness.errors());
    }
    void TearDown() override { LaunchAtLogin::setLoginItem(nullptr); }

    // A property that cannot be read also converts to 0, the index expected for the general tab,
    // so the test pairs this with a check that generalSettings is shown.
    int currentTab() const {
        return find(QStringLiteral("settingsView"))->property("currentTab").toInt();
    }
    // Also works on a window that is already hidden, where hide() changes nothing. Settling in
    // between lets the hiding be processed before the window is shown again.
    void reopen() {
        window->hide();
        settle();
        window->show();
        ASSERT_TRUE(QuickHarness::waitFor([&] { return window->isExposed(); }));
        settle();
    }
    bool alertShown(const QString& name) const { return shown(name + QStringLiteral("Content")); }

    QTemporaryDir config;
    QQuickWindow* window = nullptr;
};

// However it was left, the window opens again on the general tab.
TEST_F(SettingsWindowTest, OpensOnTheFirstTabEveryTime) {
    EXPECT_EQ(currentTab(), 0);
    // Each tab is current once when the window is hidden. tabGeneral comes last, as the case where
    // reopening has no tab to change.
    const char* tabs[] = {"tabConnection", "tabAccount", "tabAbout", "tabGeneral"};
    for (const char* tab : tabs) {
        ASSERT_TRUE(click(QString::fromLatin1(tab))) << tab;
        settle();
        reopen();
        EXPECT_EQ(currentTab(), 0) << tab;
        EXPECT_TRUE(shown(QStringLiteral("generalSettings"))) << tab;
    }
}

struct CloseKey {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    // The field that holds the focus when the key comes, if any.
    const char* focused;
};

// Escape and Ctrl+W close the window, also from a text field; the next opening shows it again.
TEST_F(SettingsWindowTest, EscapeAndCtrlWCloseTheWindow) {
    const CloseKey keys[] = {
        {"Escape", Qt::Key_Escape, Qt::NoModifier, nullptr},
        {"Ctrl+W", Qt::Key_W, Qt::ControlModifier, nullptr},
        {"Escape in a field", Qt::Key_Escape, Qt::NoModifier, "splitAddField"},
        {"Ctrl+W in a field", Qt::Key_W, Qt::ControlModifier, "splitAddField"},
    };
    for (const auto& row : keys) {
        // Reopening goes back to the general tab, so the rows with a field first click the tab
        // that holds it. The focus is asserted because the key would otherwise miss the field and
        // the row would prove nothing about it.
        if (row.focused) {
            ASSERT_TRUE(click(QStringLiteral("tabConnection")));
            auto* field = find(QString::fromLatin1(row.focused));
            ASSERT_NE(field, nullptr) << row.name;
            field->forceActiveFocus();
            ASSERT_TRUE(field->hasActiveFocus()) << row.name;
        }
        key(row.key, row.modifiers);
        EXPECT_TRUE(QuickHarness::waitFor([&] { return !window->isVisible(); })) << row.name;
        reopen();
    }
}

// What a tab was left with is gone at the next showing: each tab starts from
// its initial values.
TEST_F(SettingsWindowTest, ANewShowingStartsEveryTabAfresh) {
    const struct {
        const char* what;
        const char* tab;
        // An ASSERT that fails in here returns from the function only; the row's remaining steps
        // still run.
        std::function<void()> leave;
        // The items that show what was left, and what they show afresh.
        const char* field;
        const char* message;
    } rows[] = {
        {"a typed site and its error", "tabConnection",
         [&] {
             auto* field = find(QStringLiteral("splitAddField"));
             ASSERT_NE(field, nullptr);
             field->forceActiveFocus();
             for (const char character : std::string_view("not a site")) {
                 QTest::keyClick(window, character);
             }
             QTest::keyClick(window, Qt::Key_Return);
             ASSERT_TRUE(shown(QStringLiteral("splitInvalidText")));
             // The error is checked before this key and the text after it, so the field holds
             // something to forget whatever Return did to "not a site".
             QTest::keyClick(window, 'x');
             ASSERT_FALSE(textOf(QStringLiteral("splitAddField")).isEmpty());
         },
         "splitAddField", "splitInvalidText"},
        {"a link that did not open", "tabAbout",
         [&] {
             // Stays false for the rest of the test, so a row added after this one would inherit
             // it.
             model.workspace.setOpenResult(false);
             ASSERT_TRUE(click(QStringLiteral("aboutTermsLink")));
             ASSERT_TRUE(shown(QStringLiteral("aboutLinkProblem")));
         },
         nullptr, "aboutLinkProblem"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(click(QString::fromLatin1(row.tab)));
        settle();
        row.leave();
        window->close();
        ASSERT_TRUE(QuickHarness::waitFor([&] { return !window->isVisible(); }));
        reopen();
        // The window came back on the general tab. Without this click the message would be out of
        // sight anyway and the check below would mean little.
        ASSERT_TRUE(click(QString::fromLatin1(row.tab)));
        settle();
        if (row.field) {
            EXPECT_EQ(textOf(QString::fromLatin1(row.field)), QString());
        }
        EXPECT_FALSE(shown(QString::fromLatin1(row.message)));
    }
}

// deleteFailedAlert is reached through another alert: deleteRefused first opens deleteAlert, and
// the opener is then that alert's confirm button.
struct DialogCase {
    const char* alert;
    const char* opener;
    bool deleteRefused;
};

// Escape answers each alert with its cancelling button (its only button when alone): the alert
// closes, nothing is done, and the window stays open for the next Escape.
TEST_F(SettingsWindowTest, EscapeCancelsEveryAlertBeforeTheWindow) {
    const DialogCase dialogs[] = {
        {"logoutAlert", "logoutButton", false},
        {"deleteAlert", "deleteAccountButton", false},
        {"deleteFailedAlert", "deleteAlertConfirm", true},
    };
    for (const auto& row : dialogs) {
        ASSERT_TRUE(click(QStringLiteral("tabAccount")));
        settle();
        if (row.deleteRefused) {
            model.deleteAccountResult = false;
            ASSERT_TRUE(click(QStringLiteral("deleteAccountButton")));
            ASSERT_TRUE(
                QuickHarness::waitFor([&] { return shown(QStringLiteral("deleteAlertConfirm")); }));
        }
        ASSERT_TRUE(click(QString::fromLatin1(row.opener))) << row.alert;
        const QString alert = QString::fromLatin1(row.alert);
        ASSERT_TRUE(QuickHarness::waitFor([&] { return alertShown(alert); })) << row.alert;
        // Taken once the alert is up, so the refused deletion that led to deleteFailedAlert is
        // already counted and only calls caused by Escape would make a difference.
        const auto callsBefore = model.calls;

        key(Qt::Key_Escape);
        EXPECT_TRUE(QuickHarness::waitFor([&] { return !alertShown(alert); })) << row.alert;
        settle();
        EXPECT_TRUE(window->isVisible()) << row.alert;
        EXPECT_EQ(model.calls, callsBefore) << row.alert;
        EXPECT_TRUE(model.isSignedIn()) << row.alert;

        // With the alert gone, the same key now reaches the window and closes it.
        key(Qt::Key_Escape);
        EXPECT_TRUE(QuickHarness::waitFor([&] { return !window->isVisible(); })) << row.alert;
        reopen();
    }
}

} // namespace
} // namespace tovani::ui::testing
