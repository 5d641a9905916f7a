/*
 * Assembles the app in order of dependency: VPN system, tunnel controller, core model, screens'
 * model, QML engine and windows, then the tray in start(). Later objects are built on references
 * to earlier ones, so the destructor takes them down in reverse. The taskbar policy is worked out
 * again whenever the main window is created, the dock setting changes or the tray comes or goes.
 */
#include "app/shell/application.h"

#include "app/shell/system_events.h"
#include "app/shell/system_extension_activator.h"
#include "app/shell/tovani_app.h"
#include "app/shell/app_shell.h"
#include "app/shell/engine_setup.h"
#include "app/ui/model/live_core_model.h"
#include "app/shell/tray_controller.h"
#include "app/shell/tray_presence.h"
#include "app/shell/xcb_tray_selection.h"
#include "kit/api/api_client.h"
#include "kit/account/keychain.h"
#include "platform/runtime/real_clock.h"
#include "platform/keychain/system_keychain.h"
#include "tunnel-shared/shared_vpn_state_vault.h"

namespace tovani::ui {

namespace {

// The bootstrap task nobody waits for.
QCoro::Task<void> bootstrap(QPointer<app_core::AppCoreModel> core) {
    // The call is queued, so the core is checked again when it runs. A QCoro task starts at once
    // and keeps running after its Task object is dropped.
    if (core) {
        co_await core->bootstrap();
    }
}

} // namespace

bool showsInTaskbar(bool showInDock, bool trayAvailable) {
    return showInDock || !trayAvailable;
}

// The activation step handed to the controller is set in either branch, so the controller works in
// system-extension mode and sends configurations inline.
Application::Application(ApplicationOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
    vpnSystem_ = std::make_unique<platform::LinuxVpnSystem>(options_.vpn);
    // 1. The tunnel controller with its activation step; the provider's
    // identifier is fixed, whatever this program is called.
    tunnel_ = std::make_shared<app_core::TunnelController>(
        *vpnSystem_, platform::RealClock::shared(),
        tunnel_shared::SharedVpnStateVault(options_.vaultKeychain ? *options_.vaultKeychain
                                                                  : platform::systemKeychain(),
                                           kit::Keychain::accessGroup()),
        app::SystemExtensionActivator::extensionIdentifier(),
        options_.activateSystemExtension ? options_.activateSystemExtension
                                         : &app::TovaniApp::activateSystemExtension);
    // 2. The shared backend client; 3. the session hooks; 4. the analytics sink.
    auto& api = options_.api ? *options_.api : kit::APIClient::shared();
    auto store = options_.store ? *options_.store : app_core::AppSessionStorage::live();
    auto analytics = std::make_shared<app_core::NoopAnalytics>();
    // 5. The system events: wake from logind, became-active from the application.
    app_core::SystemEvents systemEvents{
        [](app_core::SystemEvents::Handler onWake, app_core::SystemEvents::Handler onActive) {
            app::installSystemEventObservers(std::move(onWake), std::move(onActive));
        }};
    // 6. The core model.
    core_ = std::make_unique<app_core::AppCoreModel>(
        options_.settings, tunnel_, api, std::move(store), options_.device, analytics,
        std::move(systemEvents), true, options_.environment);

    model_ = std::make_unique<LiveCoreModel>(*core_, app::SystemExtensionActivator::shared(),
                                             app::TovaniApp::workspace());
    // Set before the engine and the shell exist, so the instance is in place when the first
    // window's QML is created.
    CoreModel::setInstance(model_.get());
    engine_ = std::make_unique<QQmlEngine>();
    configureEngine(*engine_);
    shell_ = std::make_unique<AppShell>(*engine_, *model_);
    // main() turns off quitting with the last window, so closing windows does not end the event
    // loop; this connection does.
    connect(model_.get(), &CoreModel::quitRequested, QCoreApplication::instance(),
            &QCoreApplication::quit);
    connect(shell_.get(), &AppShell::mainWindowCreated, this, &Application::applyTaskbarPolicy);
    connect(&core_->settings(), &app_core::AppSettings::showInDockChanged, this,
            &Application::applyTaskbarPolicy);
}

// The tray goes before the shell and model it was given, the windows before their engine, and the
// model before the core. tunnel_ and vpnSystem_ follow as members in reverse order of declaration,
// so the system outlives the controller that refers to it.
Application::~Application() {
    trayPresence_.reset();
    shell_.reset();
    engine_.reset();
    model_.reset();
    core_.reset();
}

void Application::start() {
    // 7. One bootstrap task, run when the event loop next turns.
    QMetaObject::invokeMethod(
        core_.get(), [core = QPointer(core_.get())] { bootstrap(core); }, Qt::QueuedConnection);
    if (options_.tray) {
        auto host = std::make_unique<TrayHost>(QDBusConnection::sessionBus(),
                                               XcbTraySelection::ofThisDisplay());
        trayPresence_ = std::make_unique<TrayPresence>(*model_, *shell_, std::move(host));
        connect(trayPresence_.get(), &TrayPresence::trayChanged, this,
                &Application::applyTaskbarPolicy);
    } else {
        shell_->setQuitsWithMainWindow(true);
    }
    // Comes after the tray set-up because creating the window applies the taskbar policy, which
    // asks whether a tray icon is there.
    shell_->showMainWindow();
}

TrayController* Application::tray() const {
    // Also null before start() and when the options turn the tray off, as trayPresence_ is not
    // made then.
    return trayPresence_ ? trayPresence_->tray() : nullptr;
}

void Application::handleOpenURL(const QString& text) {
    // Google sign-in answers on its own loopback listener, so every URL is a deep link.
    model_->handleURL(text);
}

void Application::applyTaskbarPolicy() {
    auto* window = shell_->mainWindow();
    // The setting or the tray may change before the window is made; its creation applies the
    // policy then.
    if (!window) {
        return;
    }
    // Only a cleared dock setting together with a tray icon gives Qt::Tool. The mask replaces the
    // type bits alone, so the window's other hints survive.
    const bool listed = showsInTaskbar(core_->settings().showInDock(), tray() != nullptr);
    // A tool window is left out of the taskbar by window managers.
    const auto flags = (window->flags() & ~Qt::WindowType_Mask) | (listed ? Qt::Window : Qt::Tool);
    if (flags != window->flags()) {
        // Read before the flags change, so that only a window that was showing is shown again and
        // one closed to the tray stays hidden.
        const bool visible = window->isVisible();
        window->setFlags(flags);
        if (visible) {
            window->show();
        }
    }
}

} // namespace tovani::ui
