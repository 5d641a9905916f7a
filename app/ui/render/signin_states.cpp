/*
 * Registers pictures of onboarding, sign-in and the devices sheet, driving the real sign-in flow
 * against scripted backends on loopback. A set-up prepares the model, points it at a backend with
 * setApiBases where one is needed, and queues steps that run once the view is up. Which backend is
 * chosen decides where the flow comes to rest: with a code sent, with a request still waiting, or
 * with a code refused. Backends are made on first use and shared by the rows that name them, so
 * changing a script changes each of those pictures.
 */
#include <QJsonArray>
#include <QJsonObject>
#include <QQuickItem>

#include "app/ui/devices/devices_sheet.h"
#include "app/ui/render/render_rows.h"
#include "app/ui/signin/google_sign_in.h"
#include "app/ui/signin/sign_in_flow.h"
#include "dev/dev_backend.h"
#include "platform/runtime/real_clock.h"

namespace {

using tovani::dev::Answer;
using tovani::dev::DevBackend;
using tovani::ui::DevicesSheet;
using tovani::ui::GoogleSignIn;
using tovani::ui::GoogleSignInSettings;
using tovani::ui::SignInFlow;
using tovani::ui::render::afterShow;
using tovani::ui::render::RenderRows;
using tovani::ui::testing::FakeCoreModel;

const QSize window{420, 640};
const QSize sheet{400, 460};

// A backend on loopback that sends codes and lists three devices; it lives as
// long as the program.
DevBackend& backend() {
    // The lambda runs once, on the first call. The object is never deleted, so no row can be left
    // with a base URL whose server is gone.
    static DevBackend* server = [] {
        auto* made = new DevBackend();
        made->listen();
        made->script(QStringLiteral("/api/auth/email/start"), Answer::json(200, {{"ok", true}}));
        // A code sent here stays under check, which `signin-code-working` relies on.
        made->script(QStringLiteral("/api/auth/email/verify"), Answer::hang());
        // The entries differ in what they carry: the first is the current device, the second has a
        // name but no creation time, and the third has no name. With a limit of 3 the list is also
        // full.
        made->script(
            QStringLiteral("/api/devices"),
            Answer::json(
                200,
                {{"limit", 3},
                 {"devices",
                  QJsonArray{
                      QJsonObject{{"device_id", "this-machine"},
                                  {"name", "Linux PC"},
                                  {"current", true},
                                  {"created_at", 1'765'000'000}},
                      QJsonObject{{"device_id", "phone"}, {"name", "iPhone 15"}, {"active", false}},
                      QJsonObject{{"device_id", "0123456789abcdef"}, {"created_at", 1'760'000'000}},
                  }}}));
        return made;
    }();
    return *server;
}

// A backend on loopback that never answers a code request or a code: the sign-in view stays
// at work.
DevBackend& hangingBackend() {
    // A server of its own, because backend() already answers the same path with 200. The flow does
    // not get past the first request, so the verify path needs no script.
    static DevBackend* server = [] {
        auto* made = new DevBackend();
        made->listen();
        made->script(QStringLiteral("/api/auth/email/start"), Answer::hang());
        return made;
    }();
    return *server;
}

// A backend on loopback that sends codes and refuses every code as wrong.
DevBackend& wrongCodeBackend() {
    static DevBackend* server = [] {
        auto* made = new DevBackend();
        made->listen();
        made->script(QStringLiteral("/api/auth/email/start"), Answer::json(200, {{"ok", true}}));
        // The refusal lies in the status alone; the body is empty.
        made->script(QStringLiteral("/api/auth/email/verify"), Answer::json(400, {}));
        return made;
    }();
    return *server;
}

// A Google sign-in that is set up, so that the browser is asked for; lives as
// long as the program.
void useConfiguredGoogle() {
    // Made once, but set as the shared sign-in on each call. Nothing here sets it back, so rows
    // pictured later in the same run find it too.
    static auto* google = [] {
        GoogleSignInSettings settings;
        settings.clientId = QStringLiteral("tovani-render");
        return new GoogleSignIn(settings, tovani::platform::RealClock::shared());
    }();
    GoogleSignIn::setShared(google);
}

// The sign-in view of an onboarded user, before any sign-in.
void atSignIn(FakeCoreModel& m) {
    m.updateReady(true);
    // Without this the root view would show onboarding, as it does in the rows that stop at
    // updateReady.
    m.settings().setOnboarded(true);
}

// Asks for a code for `email` on the shown sign-in view.
void sendCodeTo(SignInFlow& flow, const QString& email) {
    // The order matters: startSendCode takes no address and works with the one set before it. The
    // answer comes later, through the event loop.
    flow.chooseEmail();
    flow.setEmail(email);
    flow.startSendCode();
}

const QString kEmail = QStringLiteral("ada.lovelace@example.com");

const RenderRows signInRows{
    {QStringLiteral("onboarding-last"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         m.updateReady(true);
         // The name is needed because QQuickItem alone would match nearly anything in the view.
         // `page` is a property of the QML item, unknown to QQuickItem, so it is set by name.
         afterShow<QQuickItem>([](QQuickItem& view) { view.setProperty("page", 2); }, 0,
                               QStringLiteral("onboardingView"));
     }},
    {QStringLiteral("signin-choose"), QStringLiteral("RootView"), window, atSignIn},
    {QStringLiteral("signin-email-error"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         atSignIn(m);
         // The text has no `@`, so it cannot pass as an address; the row therefore sets no
         // backend.
         afterShow<SignInFlow>([](SignInFlow& flow) { sendCodeTo(flow, QStringLiteral("ada")); });
     }},
    {QStringLiteral("signin-code"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         atSignIn(m);
         m.setApiBases({backend().baseUrl()});
         afterShow<SignInFlow>([](SignInFlow& flow) { sendCodeTo(flow, kEmail); });
         // Runs 200 ms after the first step, to give the loopback backend time to answer and the
         // code field time to appear. Four digits leave the code incomplete.
         afterShow<SignInFlow>([](SignInFlow& flow) { flow.editCode(QStringLiteral("1234")); },
                               200);
     }},
    {QStringLiteral("signin-code-wrong"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         atSignIn(m);
         m.setApiBases({wrongCodeBackend().baseUrl()});
         afterShow<SignInFlow>([](SignInFlow& flow) {
             // A wrong code goes in once the code is sent, once: its error empties the field.
             QObject::connect(&flow, &SignInFlow::workingChanged, &flow, [&flow] {
                 // Follows `working` through the run: it turns true and is ignored, then false
                 // with an empty field and no error, so the code goes in. After the refusal the
                 // field is empty again, but the error is set, and that last test prevents an
                 // endless round of attempts.
                 if (!flow.working() && flow.mode() == SignInFlow::Code && flow.code().isEmpty() &&
                     flow.error().isEmpty()) {
                     flow.editCode(QStringLiteral("999999"));
                 }
             });
             // Started after the connection is made, so that no change of `working` is missed.
             sendCodeTo(flow, kEmail);
         });
     }},
    {QStringLiteral("signin-google-no-browser"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         atSignIn(m);
         m.workspace.setOpenResult(false);
         useConfiguredGoogle();
         afterShow<SignInFlow>([](SignInFlow& flow) { flow.startGoogleSignIn(); });
     }},
    {QStringLiteral("signin-terms-no-browser"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         atSignIn(m);
         m.workspace.setOpenResult(false);
         afterShow<SignInFlow>([](SignInFlow& flow) {
             // Leaves the choice of methods first, so the failure to open the page is pictured on
             // the e-mail step.
             flow.chooseEmail();
             flow.openPage(flow.termsUrl());
         });
     }},
    {QStringLiteral("signin-alert"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         atSignIn(m);
         m.setAlert(tovani::app_core::AppAlert::sessionExpired());
     }},
    {QStringLiteral("signin-email-working"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         atSignIn(m);
         m.setApiBases({hangingBackend().baseUrl()});
         afterShow<SignInFlow>([](SignInFlow& flow) { sendCodeTo(flow, kEmail); });
     }},
    {QStringLiteral("signin-code-empty"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         atSignIn(m);
         m.setApiBases({backend().baseUrl()});
         // Like `signin-code` without the second step, so the field stays empty.
         afterShow<SignInFlow>([](SignInFlow& flow) { sendCodeTo(flow, kEmail); });
     }},
    {QStringLiteral("signin-code-working"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         atSignIn(m);
         m.setApiBases({backend().baseUrl()});
         afterShow<SignInFlow>([](SignInFlow& flow) {
             // The sixth digit goes in once the code is sent, and the code never gets an answer.
             QObject::connect(&flow, &SignInFlow::workingChanged, &flow, [&flow] {
                 // Needs no test of the error: the check of the code hangs, so `working` does not
                 // turn false a second time.
                 if (!flow.working() && flow.mode() == SignInFlow::Code && flow.code().isEmpty()) {
                     flow.editCode(QStringLiteral("123456"));
                 }
             });
             sendCodeTo(flow, kEmail);
         });
     }},
    {QStringLiteral("devices-list"), QStringLiteral("DevicesView"), sheet,
     [](FakeCoreModel& m) {
         m.setApiBases({backend().baseUrl()});
         m.signIn();
     }},
    {QStringLiteral("devices-error"), QStringLiteral("DevicesView"), sheet,
     [](FakeCoreModel& m) {
         // Signed in but given none of the backends above, so there is no scripted list to load.
         m.signIn();
     }},
    {QStringLiteral("devices-remove-current"), QStringLiteral("DevicesView"), sheet,
     [](FakeCoreModel& m) {
         m.setApiBases({backend().baseUrl()});
         m.signIn();
         // The delay lets the list arrive first; the id is that of the entry marked as current.
         afterShow<DevicesSheet>(
             [](DevicesSheet& devices) { devices.askRemove(QStringLiteral("this-machine")); }, 200);
     }},
    {QStringLiteral("root-devices-sheet"), QStringLiteral("RootView"), window,
     [](FakeCoreModel& m) {
         m.setApiBases({backend().baseUrl()});
         m.signIn();
         m.setShowDevices(true);
     }},
};

} // namespace
