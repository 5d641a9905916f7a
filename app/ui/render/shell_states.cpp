/*
 * Registers pictures of the main window and the menu bar panel in their connection phases, alerts
 * and kill-switch states. The rows build on three helpers: connected() and signedInWith() bring
 * the fake model to a common starting point, and alert() makes a whole row around one alert. A
 * set-up that needs more calls a helper first and then changes single values, so later calls
 * override what the helper set. The same states are often pictured twice, once in the window and
 * once in the panel.
 */
#include <QDateTime>

#include "app/ui/model/link_opener.h"
#include "app/ui/render/render_rows.h"

namespace {

using tovani::app_core::AppAlert;
using tovani::app_core::Phase;
using tovani::kit::GeoInfo;
using tovani::ui::LinkOpener;
using tovani::ui::render::afterShow;
using tovani::ui::render::RenderRow;
using tovani::ui::render::RenderRows;
using tovani::ui::testing::FakeCoreModel;

// The sizes stay above the table: objects of one file are initialised in the order they are
// defined, and the rows copy the sizes while the table is built.
const QSize window{420, 640};
const QSize panel{300, 0};
// Both IP addresses come from ranges reserved for documentation, so the pictures show no real
// host.
const GeoInfo home{"203.0.113.7", "Berlin", "Germany", "DE"};
const GeoInfo exitGeo{"198.51.100.20", "Amsterdam", "Netherlands", "NL"};

// Serves directly as the set-up of the window and panel rows, and as the base of the rows that
// alter one detail of a running connection. It gives the exit place but no home place.
void connected(FakeCoreModel& m) {
    m.signIn();
    m.updatePhase(Phase::connected);
    m.updateExitGeo(exitGeo);
    m.updateDownBps(2'734'000);
    // Counted back from now, not a fixed date, so the connection is 42 * 60 + 7 = 2527 seconds
    // old, or 42:07, whenever the program runs; the time taken to show the view comes on top.
    m.updateConnectedAt(QDateTime::currentDateTimeUtc().addSecs(-(42 * 60 + 7)));
}

// Sets the home place as well, which tells these rows from the detecting row, where it is left
// out.
void signedInWith(FakeCoreModel& m, Phase phase) {
    m.signIn();
    m.updateHomeGeo(home);
    m.updatePhase(phase);
}

// Captures the alert by value, because the set-up runs long after this call has returned. The
// alert is set last, over a signed-in, disconnected home view.
RenderRow alert(const char* name, AppAlert value) {
    return {QString::fromLatin1(name), QStringLiteral("RootView"), window,
            [value](FakeCoreModel& m) {
                signedInWith(m, Phase::disconnected);
                m.setAlert(value);
            }};
}

// The first row leaves the model as it was made, before it is ready. The text of `alert-message`
// holds a tag and a brace pair on purpose, so its picture tells whether a message is shown
// literally.
const RenderRows shellRows{
    {QStringLiteral("root-progress"), QStringLiteral("RootView"), window, {}},
    {QStringLiteral("root-onboarding"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         m.updateReady(true);
     }},
    {QStringLiteral("home-disconnected"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         signedInWith(m, Phase::disconnected);
     }},
    {QStringLiteral("home-disconnected-detecting"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         // Signed in with no home place yet, so the view is still detecting it.
         m.signIn();
     }},
    {QStringLiteral("home-connecting"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         signedInWith(m, Phase::connecting);
     }},
    {QStringLiteral("home-no-mail-program"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         signedInWith(m, Phase::disconnected);
         m.workspace.setOpenResult(false);
         afterShow<LinkOpener>([](LinkOpener& links) { links.openSupportEmail(); });
     }},
    {QStringLiteral("home-connected"), QStringLiteral("RootView"), window, connected},
    {QStringLiteral("home-connected-resolving"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         connected(m);
         // Must follow connected(), which sets an exit place; the other way round the place would
         // be back and the row would equal `home-connected`.
         m.updateExitGeo(std::nullopt);
     }},
    {QStringLiteral("home-connected-saved-route"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         connected(m);
         m.updateUsingSavedRoute(true);
     }},
    {QStringLiteral("home-disconnecting"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         signedInWith(m, Phase::disconnecting);
     }},
    {QStringLiteral("home-approval-banner"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         signedInWith(m, Phase::connecting);
         m.updateNeedsApproval(true);
     }},
    alert("alert-device-limit", AppAlert::deviceLimit(3)),
    alert("alert-connect-failed-network", AppAlert::connectFailed(true)),
    alert("alert-connect-failed", AppAlert::connectFailed(false)),
    alert("alert-message", AppAlert::message(QStringLiteral("The tunnel could not start: <b>exit "
                                                            "code 23</b> {limit}"))),
    alert("alert-session-expired", AppAlert::sessionExpired()),
    alert("alert-vpn-permission", AppAlert::vpnPermission()),
    alert("alert-left-behind", AppAlert::leftBehindReconnect()),
    alert("alert-left-behind-administrator",
          AppAlert::leftBehindAdministrator(QStringLiteral(
              "sudo /usr/local/libexec/tovani/tovani-tunnel --clean-up --all-users"))),
    alert("alert-refused-other-user", AppAlert::refused({1001, false, true, {}})),
    alert("alert-refused-other-user-ended",
          AppAlert::refused({1001, false, false,
                             QStringLiteral("sudo /usr/local/libexec/tovani/tovani-tunnel "
                                            "--clean-up --all-users")})),
    alert("alert-refused-own", AppAlert::refused({1000, true, true, {}})),
    {QStringLiteral("alert-kill-switch"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         signedInWith(m, Phase::disconnected);
         // This alert goes with a model flag, which alert() does not set, so the row is written
         // out. The next row sets the flag alone and pictures the home view beneath.
         m.updateKillSwitchHolds(true);
         m.setAlert(AppAlert::killSwitchHolds());
     }},
    {QStringLiteral("home-kill-switch-holds"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         signedInWith(m, Phase::disconnected);
         m.updateKillSwitchHolds(true);
     }},
    {QStringLiteral("panel-kill-switch-holds"), QStringLiteral("MenuBarView"), panel,
     [](FakeCoreModel& m) {
         signedInWith(m, Phase::disconnected);
         m.updateKillSwitchHolds(true);
     }},
    {QStringLiteral("panel-signed-out"), QStringLiteral("MenuBarView"), panel,
     [](FakeCoreModel& m) {
         // Does not use signedInWith(), which would sign in: the home place is known here although
         // there is no session.
         m.updateReady(true);
         m.updateHomeGeo(home);
     }},
    {QStringLiteral("panel-disconnected"), QStringLiteral("MenuBarView"), panel,
     [](FakeCoreModel& m) {
         signedInWith(m, Phase::disconnected);
     }},
    {QStringLiteral("panel-connecting"), QStringLiteral("MenuBarView"), panel,
     [](FakeCoreModel& m) {
         signedInWith(m, Phase::connecting);
     }},
    {QStringLiteral("panel-connected"), QStringLiteral("MenuBarView"), panel, connected},
    {QStringLiteral("panel-disconnecting"), QStringLiteral("MenuBarView"), panel,
     [](FakeCoreModel& m) {
         signedInWith(m, Phase::disconnecting);
     }},
};

} // namespace
