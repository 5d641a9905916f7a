#pragma once

#include <QList>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include "app-core/app_core_model.h"
#include "app-core/tunnel_controller.h"
#include "platform/netext/linux/linux_vpn_system.h"

namespace tovani::ui {

class AppShell;
class LiveCoreModel;
class TrayController;
class TrayPresence;

// What the desktop app is made of; every default is what `tovani` uses.
struct ApplicationOptions {
    platform::LinuxVpnSystem::Options vpn;
    // Default: the shared backend client.
    kit::APIClient* api = nullptr;
    // Default: the core model's own store over the standard user defaults.
    std::shared_ptr<app_core::AppSettings> settings;
    // Default: the keychain session store.
    std::optional<app_core::AppSessionStorage> store;
    // Default: this computer's identity.
    std::optional<kit::DeviceIdentity> device;
    // Default: the shared activator's activation.
    app_core::TunnelController::ActivationStep activateSystemExtension;
    app_core::AppCoreModel::Environment environment;
    // Where the tunnel keeps its shared state; default: the system keychain.
    platform::KeychainBackend* vaultKeychain = nullptr;
    // Whether to put an icon in the tray when the desktop has one.
    bool tray = true;
};

// The running app: the engine in its start-up order, the screens' model,
// one QML engine and the windows, and the tray. Main thread only; needs a
// QApplication.
class Application final : public QObject {
    Q_OBJECT
public:
    explicit Application(ApplicationOptions options = {}, QObject* parent = nullptr);
    ~Application() override;

    // Queues the bootstrap, then shows the main window, and the tray icon
    // whenever the desktop has a tray.
    void start();
    // A URL the app was opened with (argument or a later launch), as given.
    void handleOpenURL(const QString& text);

    app_core::AppCoreModel& core() const { return *core_; }
    LiveCoreModel& model() const { return *model_; }
    AppShell& shell() const { return *shell_; }
    QQmlEngine& engine() const { return *engine_; }
    // Null while there is no tray.
    TrayController* tray() const;

private:
    // Shows the main window in the taskbar unless the user asked otherwise
    // and a tray icon is there to bring it back.
    void applyTaskbarPolicy();

    ApplicationOptions options_;
    std::unique_ptr<platform::LinuxVpnSystem> vpnSystem_;
    std::shared_ptr<app_core::TunnelController> tunnel_;
    std::unique_ptr<app_core::AppCoreModel> core_;
    std::unique_ptr<LiveCoreModel> model_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<AppShell> shell_;
    std::unique_ptr<TrayPresence> trayPresence_;
};

// Whether the main window is listed in the taskbar: as the setting says
// while a tray icon can bring it back, always without one.
bool showsInTaskbar(bool showInDock, bool trayAvailable);

} // namespace tovani::ui
