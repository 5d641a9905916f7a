/*
 * Runs the account tab against a real core and a loopback backend, so a click is followed through
 * the view, the model, the core and an HTTP request. SetUp() obtains a session from the backend,
 * plants it in the storage and lets the core restore it, which leaves the tab open and signed in.
 * Tests then press buttons through confirm() and compare three places: what is shown, what the
 * storage holds and which requests arrived. TearDown() takes the layers apart from the top down.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app-core/app_core_model.h"
#include "app-core/tests/fake_app_tunnel.h"
#include "app-core/tests/recording_hooks.h"
#include "app/shell/system_extension_activator.h"
#include "app/ui/model/live_core_model.h"
#include "app/ui/testing/quick_harness.h"
#include "dev/dev_backend.h"
#include "dev/local_service.h"
#include "kit/api/api_client.h"
#include "platform/desktop/defaults.h"
#include "platform/testing/fake_system_extension_manager.h"
#include "platform/testing/fake_workspace.h"
#include "platform/runtime/real_clock.h"
#include "testsupport/run_sync.h"

namespace tovani::ui::testing {
namespace {

// The account tab over the application's own core model, signed in on the
// development backend over loopback.
class AccountBackendTest : public ::testing::Test {
protected:
    // Static, because it is called while the members are being initialized. Without pending polls
    // the sign-in can finish at once, as SetUp() requires.
    static dev::LocalService::Options readyAccounts() {
        dev::LocalService::Options options;
        options.pendingPolls = 0;
        return options;
    }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The backend must be listening before its base URL is handed to the client.
        ASSERT_TRUE(backend.listen());
        api = std::make_unique<kit::APIClient>(QList<QUrl>{backend.baseUrl()});
        // Signs in through the client rather than the screens, so the backend itself has issued
        // the token and will recognize it later.
        const auto outcome = tovani::testing::runSync(api->signInWithGoogle(
            QStringLiteral("tovani-dev-id-token:ada@example.com"), deviceId, deviceName, false));
        ASSERT_TRUE(outcome && std::holds_alternative<kit::AuthResult>(*outcome));
        // The storage is filled before the core is made, so that bootstrap() finds a session to
        // restore.
        storage.session =
            kit::Session(std::get<kit::AuthResult>(*outcome), QStringLiteral("google"));
        // Kept apart because a sign-out empties the storage, and a test still needs the old token
        // after that.
        token = storage.session->token;

        core = std::make_unique<app_core::AppCoreModel>(
            settings, tunnel, *api, storage.hooks(), kit::DeviceIdentity{deviceId, deviceName},
            std::make_shared<app_core::testing::RecordingAnalytics>(),
            app_core::SystemEvents{[](auto, auto) {
            }},
            false);
        ASSERT_TRUE(tovani::testing::runSync(core->bootstrap()));
        // Finishing bootstrap() doesn't prove that the session was accepted, so this is checked on
        // its own.
        ASSERT_TRUE(core->isSignedIn());
        model = std::make_unique<LiveCoreModel>(*core, activator, workspace);
        harness = std::make_unique<QuickHarness>(*model);
        ASSERT_NE(harness->show(QStringLiteral("SettingsView"), {520, 440}), nullptr)
            << qPrintable(harness->errors());
        ASSERT_TRUE(harness->click(harness->find(QStringLiteral("tabAccount"))));
        // Requests made by the setup are dropped, so the counts in the tests cover just what the
        // test itself causes.
        backend.clearRequests();
    }

    void TearDown() override {
        // The views use the model and the model uses the core, so they go in this order. After a
        // failed SetUp() some of these are still null, and resetting them does nothing.
        harness.reset();
        model.reset();
        // Let the core's last requests end before it goes.
        QuickHarness::waitFor([] { return false; }, 200);
        core.reset();
    }

    // An item that doesn't exist counts as not shown, so this also works before an alert has been
    // created.
    bool shown(const QString& name) const { return QuickHarness::isShown(harness->find(name)); }
    // Presses a button of the tab, then the named button of the alert it opens.
    void confirm(const QString& button, const QString& alertButton) {
        // A failed ASSERT leaves this helper only; the calling test goes on to its own checks.
        ASSERT_TRUE(harness->click(harness->find(button)));
        ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(alertButton); }));
        ASSERT_TRUE(harness->click(harness->find(alertButton)));
    }
    int requestsTo(const QString& path) const { return int(backend.requests(path).size()); }

    const QString deviceId = QStringLiteral("00112233445566778899aabbccddeeff");
    const QString deviceName = QStringLiteral("Test PC");
    // Declared before the backend, service, tunnel and activator, whose initializers take it.
    platform::Clock& clock = platform::RealClock::shared();
    QTemporaryDir dir;
    dev::DevBackend backend{clock};
    dev::LocalService service{backend, clock, readyAccounts()};
    std::unique_ptr<kit::APIClient> api;
    std::shared_ptr<app_core::AppSettings> settings = std::make_shared<app_core::AppSettings>(
        std::make_shared<platform::Defaults>(dir.filePath(QStringLiteral("defaults.json"))),
        std::nullopt, false);
    std::shared_ptr<app_core::testing::FakeAppTunnel> tunnel =
        std::make_shared<app_core::testing::FakeAppTunnel>(clock);
    app_core::testing::MemorySessionStorage storage;
    platform::FakeSystemExtensionManager extensions{clock};
    app::SystemExtensionActivator activator{extensions, clock};
    platform::FakeWorkspace workspace;
    QString token;
    std::unique_ptr<app_core::AppCoreModel> core;
    std::unique_ptr<LiveCoreModel> model;
    std::unique_ptr<QuickHarness> harness;
};

TEST_F(AccountBackendTest, ConfirmedSignOutEndsTheSessionOnTheBackend) {
    confirm(QStringLiteral("logoutButton"), QStringLiteral("logoutAlertConfirm"));
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("notSignedInText")); }));
    // The screen may change before the request arrives, so the request gets a wait of its own. The
    // count serves as the condition: 0 keeps waiting, 1 ends it.
    ASSERT_TRUE(
        QuickHarness::waitFor([&] { return requestsTo(QStringLiteral("/api/auth/logout")); }));
    EXPECT_FALSE(storage.session);
    EXPECT_FALSE(core->isSignedIn());
}

TEST_F(AccountBackendTest, RefusedDeletionKeepsTheAccountAndSaysSo) {
    // Scripted before the click, so the deletion request meets the 500 answer.
    backend.script(QStringLiteral("/api/account/delete"), dev::Answer::empty(500));
    confirm(QStringLiteral("deleteAccountButton"), QStringLiteral("deleteAlertConfirm"));
    ASSERT_TRUE(
        QuickHarness::waitFor([&] { return shown(QStringLiteral("deleteFailedAlertContent")); }));
    // Exactly one: a refused deletion isn't repeated by itself.
    EXPECT_EQ(requestsTo(QStringLiteral("/api/account/delete")), 1);
    EXPECT_TRUE(core->isSignedIn());
    // Stops the test if the session is gone, since the next line reads from it.
    ASSERT_TRUE(storage.session);
    // The same token as before, so the user wasn't signed out and in again behind the scenes.
    EXPECT_EQ(storage.session->token, token);
    EXPECT_FALSE(shown(QStringLiteral("notSignedInText")));

    // Confirming must close the alert; the wait allows for its closing animation.
    ASSERT_TRUE(harness->click(harness->find(QStringLiteral("deleteFailedAlertConfirm"))));
    EXPECT_TRUE(
        QuickHarness::waitFor([&] { return !shown(QStringLiteral("deleteFailedAlertContent")); }));
}

TEST_F(AccountBackendTest, ConfirmedDeletionSignsOutWithoutAnAlert) {
    confirm(QStringLiteral("deleteAccountButton"), QStringLiteral("deleteAlertConfirm"));
    // The signed-out text marks the end of the deletion, so the checks after it need no waits.
    ASSERT_TRUE(QuickHarness::waitFor([&] { return shown(QStringLiteral("notSignedInText")); }));
    EXPECT_EQ(requestsTo(QStringLiteral("/api/account/delete")), 1);
    EXPECT_FALSE(storage.session);
    EXPECT_FALSE(shown(QStringLiteral("deleteFailedAlertContent")));
    // The account is gone on the backend too: its token signs nothing in.
    const auto devices = tovani::testing::runSync(api->fetchDevices(token));
    // The outer value says that the call came to an end, the inner one whether it brought a device
    // list. The old token must give an answer without a list.
    ASSERT_TRUE(devices);
    EXPECT_FALSE(*devices);
}

} // namespace
} // namespace tovani::ui::testing
