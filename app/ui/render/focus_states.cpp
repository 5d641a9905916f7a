/*
 * Adds pictures of controls with the keyboard focus on them to the list that the render program
 * works through. Building focusRows before main() is what registers them; no other code names it,
 * so this file must be linked in directly, as a linker may drop it from a static library. For each
 * row the model is set up first, then the view is shown, and the focus is moved last.
 */
#include "app/ui/render/render_rows.h"

namespace {

using tovani::app_core::AppAlert;
using tovani::ui::render::RenderRows;
using tovani::ui::testing::FakeCoreModel;
using tovani::ui::testing::QuickHarness;

const QSize window{420, 640};
const QSize settings{520, 440};
const QSize panel{300, 0};

// The focus where Tab would put it: the control named `objectName` shows its ring.
std::function<void(QuickHarness&)> focusOn(const char* objectName) {
    // Keeps the pointer, not a copy of the text, and runs long after this call, so pass a string
    // literal. The Tab reason matters: Qt Quick controls count focus as visual when it comes from
    // the keyboard, not from a click. If no item has the name, the focus stays where it was.
    return [objectName](QuickHarness& harness) {
        if (auto* item = harness.find(QString::fromLatin1(objectName))) {
            item->forceActiveFocus(Qt::TabFocusReason);
        }
    };
}

void signedIn(FakeCoreModel& m) {
    m.signIn();
}

// Ready and onboarded but without a session, which is the state the sign-in rows need.
void atSignIn(FakeCoreModel& m) {
    m.updateReady(true);
    m.settings().setOnboarded(true);
}

// The name becomes the file name, so it must be unique among all rows: "focus-alert" gives
// focus-alert-light.png and focus-alert-dark.png.
const RenderRows focusRows{
    {QStringLiteral("focus-home-connect"), QStringLiteral("RootView"), window, signedIn,
     focusOn("connectButton")},
    {QStringLiteral("focus-home-settings"), QStringLiteral("RootView"), window, signedIn,
     focusOn("settingsButton")},
    {QStringLiteral("focus-home-devices"), QStringLiteral("RootView"), window, signedIn,
     focusOn("devicesLink")},
    {QStringLiteral("focus-signin-email"), QStringLiteral("RootView"), window, atSignIn,
     focusOn("emailChoiceButton")},
    {QStringLiteral("focus-signin-google"), QStringLiteral("RootView"), window, atSignIn,
     focusOn("googleButton")},
    {QStringLiteral("focus-signin-terms"), QStringLiteral("RootView"), window, atSignIn,
     focusOn("termsLink")},
    {QStringLiteral("focus-alert"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         m.signIn();
         m.setAlert(AppAlert::connectFailed(false));
     },
     focusOn("alertSecondaryButton")},
    {QStringLiteral("focus-settings-tab"), QStringLiteral("SettingsView"), settings, signedIn,
     focusOn("tabGeneral")},
    {QStringLiteral("focus-settings-switch"), QStringLiteral("SettingsView"), settings, signedIn,
     focusOn("connectOnLaunchSwitch")},
    {QStringLiteral("focus-settings-site-field"),
     QStringLiteral("ConnectionSettings"),
     {520, 380},
     [](FakeCoreModel& m) {
         m.signIn();
         m.settings().setSplitDomains({QStringLiteral("example.com")});
     },
     focusOn("splitAddField")},
    {QStringLiteral("focus-settings-site-remove"),
     QStringLiteral("ConnectionSettings"),
     {520, 380},
     [](FakeCoreModel& m) {
         m.signIn();
         // The remove button's object name ends in the domain, so this value and the name given to
         // focusOn() must change together.
         m.settings().setSplitDomains({QStringLiteral("example.com")});
     },
     focusOn("splitRemove_example.com")},
    {QStringLiteral("focus-tray-power"), QStringLiteral("MenuBarView"), panel, signedIn,
     focusOn("panelPowerButton")},
    {QStringLiteral("focus-tray-quit"), QStringLiteral("MenuBarView"), panel, signedIn,
     focusOn("panelQuit")},
};

} // namespace
