/*
 * Registers pictures of the settings tabs: the static table hands its rows to the program's shared
 * list while static objects are initialised, so no function here is called from outside. A row's
 * set-up puts the fake model into a state, and work that needs a live view waits for it, either in
 * the row's `act` or in a step queued with afterShow. A row with `{}` as its set-up pictures the
 * view over an untouched fake model.
 */
#include "app/ui/model/link_opener.h"
#include "app/ui/render/render_rows.h"

namespace {

using tovani::kit::Session;
using tovani::ui::LinkOpener;
using tovani::ui::render::afterShow;
using tovani::ui::render::RenderRows;
using tovani::ui::testing::FakeCoreModel;
using tovani::ui::testing::QuickHarness;

// The whole window opens on the general tab; each other tab is pictured as the
// content below the tab bar.
const QSize window{520, 440};
// As wide as the window and 62 lower (440 - 378), the height left to the tab bar.
const QSize tabContent{520, 378};

const RenderRows settingsRows{
    {QStringLiteral("settings-general"), QStringLiteral("SettingsView"), window,
     [](FakeCoreModel& m) {
         m.signIn();
     }},
    {QStringLiteral("settings-connection-empty"),
     QStringLiteral("ConnectionSettings"),
     tabContent,
     {}},
    {QStringLiteral("settings-connection-sites"), QStringLiteral("ConnectionSettings"), tabContent,
     [](FakeCoreModel& m) {
         // Stored directly, without the normalising that SplitSites::add does, so the entries are
         // written as bare domains here. The last one is far longer than the others and shows how
         // the list copes with width.
         m.settings().setSplitDomains({QStringLiteral("example.com"),
                                       QStringLiteral("intranet.example.org"),
                                       QStringLiteral("a-very-long-subdomain.of.example.net")});
     }},
    {QStringLiteral("settings-account"), QStringLiteral("AccountSettings"), tabContent,
     [](FakeCoreModel& m) {
         Session session(QStringLiteral("token-1"), QStringLiteral("7f3e9a0c-52d1-4b8e-a1f0"),
                         QStringLiteral("google"));
         // Filled in before the session goes to the model; the logout row below leaves it unset.
         session.email = QStringLiteral("ada.lovelace@example.com");
         m.updateReady(true);
         m.updateSession(session);
     }},
    {QStringLiteral("settings-account-logout-alert"), QStringLiteral("AccountSettings"), tabContent,
     [](FakeCoreModel& m) {
         m.updateReady(true);
         m.updateSession(Session(QStringLiteral("token-1"), QStringLiteral("7f3e9a0c-52d1-4b8e"),
                                 QStringLiteral("email")));
     },
     [](QuickHarness& harness) {
         harness.click(harness.find(QStringLiteral("logoutButton")));
         // Waits until the alert is really shown, then lets the view settle; a picture taken
         // straight after the click could miss it.
         QuickHarness::waitFor(
             [&] { return QuickHarness::isShown(harness.find(QStringLiteral("logoutAlert"))); });
         QuickHarness::settle();
     }},
    {QStringLiteral("settings-account-signed-out"), QStringLiteral("AccountSettings"), tabContent,
     [](FakeCoreModel& m) {
         // Ready without a session is the signed-out state.
         m.updateReady(true);
     }},
    {QStringLiteral("settings-about"), QStringLiteral("AboutSettings"), tabContent, {}},
    {QStringLiteral("settings-about-no-mail-program"), QStringLiteral("AboutSettings"), tabContent,
     [](FakeCoreModel& m) {
         // Set before the queued step runs, so that the request for a mail program is refused.
         m.workspace.setOpenResult(false);
         afterShow<LinkOpener>([](LinkOpener& links) { links.openSupportEmail(); });
     }},
};

} // namespace
