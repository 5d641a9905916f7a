#include <QApplication>
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

#include "app-core/app_core_model.h"
#include "app-core/tunnel_controller.h"
#include "app/system_events.h"
#include "app/system_extension_activator.h"
#include "app/tovani_app.h"
#include "app/ui/app_shell.h"
#include "app/ui/engine_setup.h"
#include "app/ui/live_core_model.h"
#include "kit/api_client.h"
#include "kit/keychain.h"
#include "platform/linux_vpn_system.h"
#include "platform/real_clock.h"
#include "platform/system_keychain.h"
#include "tunnel-shared/shared_vpn_state_vault.h"

Q_IMPORT_QML_PLUGIN(TovaniPlugin)

using namespace tovani;

namespace {

// The application's drop-and-forget bootstrap.
QCoro::Task<void> bootstrap(QPointer<app_core::AppCoreModel> model) {
    if (model) {
        co_await model->bootstrap();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fputs("tovani: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not "
                   "set).\n",
                   stderr);
        return 1;
    }
    ui::prepareQuick();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tovani"));
    QApplication::setQuitOnLastWindowClosed(false);

    platform::LinuxVpnSystem vpnSystem;
    auto tunnel = std::make_shared<app_core::TunnelController>(
        vpnSystem, platform::RealClock::shared(),
        tunnel_shared::SharedVpnStateVault(platform::systemKeychain(),
                                           kit::Keychain::accessGroup()),
        app::SystemExtensionActivator::extensionIdentifier(),
        &app::TovaniApp::activateSystemExtension);
    auto& api = kit::APIClient::shared();
    auto store = app_core::AppSessionStorage::live();
    auto analytics = std::make_shared<app_core::NoopAnalytics>();
    app_core::SystemEvents systemEvents{
        [](app_core::SystemEvents::Handler onWake, app_core::SystemEvents::Handler onActive) {
            app::installSystemEventObservers(std::move(onWake), std::move(onActive));
        }};
    app_core::AppCoreModel core(nullptr, tunnel, api, std::move(store), std::nullopt, analytics,
                                std::move(systemEvents), true);
    QMetaObject::invokeMethod(
        &core, [model = QPointer(&core)] { bootstrap(model); }, Qt::QueuedConnection);

    ui::LiveCoreModel model(core, app::SystemExtensionActivator::shared(),
                            app::TovaniApp::workspace());
    ui::CoreModel::setInstance(&model);
    QQmlEngine engine;
    ui::configureEngine(engine);
    ui::AppShell shell(engine, model);
    QObject::connect(&model, &ui::CoreModel::quitRequested, &application, &QApplication::quit);
    shell.showMainWindow();

    return application.exec();
}
