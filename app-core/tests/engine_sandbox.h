#pragma once

#include <QTemporaryDir>

#include <memory>

#include "app-core/app_core_model.h"
#include "app-core/tests/recording_hooks.h"
#include "app-core/tunnel_controller.h"
#include "dev/dev_backend.h"
#include "dev/local_service.h"
#include "dev/probe_routes.h"
#include "kit/probe/network_probe_transport.h"
#include "platform/desktop/defaults.h"
#include "platform/netext/linux/linux_vpn_system.h"
#include "platform/testing/memory_keychain.h"
#include "platform/runtime/real_clock.h"
#include "testsupport/provider_sandbox.h"
#include "testsupport/run_sync.h"

namespace tovani::app_core::testing {

// The whole engine as the application runs it, on the real clock: the core
// model over the tunnel controller, the VPN service stand-in and the real
// provider program (simulated engine), talking to the development backend
// over loopback, with its probes answered by the same backend.
class EngineSandbox : public tovani::testing::ProviderSandbox {
public:
    // `program` is the provider program to run; the model's waits run on
    // `modelClock` (default: the real clock); the probes go to `probeBase`
    // (default: the backend).
    explicit EngineSandbox(const QString& program, bool automaticActivities = true,
                           platform::Clock* modelClock = nullptr,
                           std::optional<QUrl> probeBase = std::nullopt) {
        if (probeBase) {
            probeBase_ = *probeBase;
        }
        backend.listen();
        dev::addProbeRoutes(backend);
        dev::LocalService::Options options;
        options.fixedEmailCode = QStringLiteral("123456");
        options.pendingPolls = 0;
        service =
            std::make_unique<dev::LocalService>(backend, platform::RealClock::shared(), options);
        api = std::make_unique<kit::APIClient>(QList<QUrl>{backend.baseUrl()});

        platform::LinuxVpnSystem::Options vpnOptions;
        vpnOptions.dataFolder = data.path();
        vpnOptions.runtimeFolder = runtimeFolder();
        vpnOptions.providerProgram = program;
        vpnOptions.helperLog = helperLog();
        system = std::make_unique<platform::LinuxVpnSystem>(vpnOptions);
        tunnel = std::make_shared<TunnelController>(
            *system, platform::RealClock::shared(),
            tunnel_shared::SharedVpnStateVault(vaultKeychain, std::nullopt),
            QStringLiteral("app.tovani.Tovani.SystemTunnel"), &EngineSandbox::activated);

        settings = std::make_shared<AppSettings>(
            std::make_shared<platform::Defaults>(settingsFolder.filePath("defaults.json")),
            std::nullopt, false);
        AppCoreModel::Environment environment;
        environment.clock = modelClock;
        environment.probe = std::make_shared<kit::Probe>(
            platform::RealClock::shared(), std::make_shared<kit::NetworkProbeTransport>(),
            QList<QUrl>{probeUrl("/generate_204")});
        environment.probeOrigins = QList<QUrl>{probeUrl("/api/probe/bulk/v1")};
        model = std::make_unique<AppCoreModel>(
            settings, tunnel, *api, storage.hooks(),
            kit::DeviceIdentity{QStringLiteral("00112233445566778899aabbccddeeff"),
                                QStringLiteral("Test · 0011")},
            analytics, SystemEvents::none(), automaticActivities, environment);
    }

    bool isReady() const { return isValid() && settingsFolder.isValid() && backend.port() != 0; }

    // Signs `email` in with the backend's fixed e-mail code and completes the
    // sign-in on the model; true when the model is signed in.
    bool signIn(const QString& email) {
        using tovani::testing::runSync;
        const auto started = runSync(api->startEmailSignIn(email));
        const auto device = model->device();
        const auto outcome = runSync(
            api->verifyEmailCode(email, QStringLiteral("123456"), device.id, device.name, false));
        if (!started || *started || !outcome ||
            !std::holds_alternative<kit::AuthResult>(*outcome)) {
            return false;
        }
        const auto& result = std::get<kit::AuthResult>(*outcome);
        return runSync(model->completeSignIn(result, QStringLiteral("email")),
                       std::chrono::seconds(20)) &&
               model->isSignedIn();
    }

    QUrl urlOn(const QString& path) const {
        QUrl url = backend.baseUrl();
        url.setPath(path);
        return url;
    }

    QUrl probeUrl(const QString& path) const {
        if (probeBase_.isEmpty()) {
            return urlOn(path);
        }
        QUrl url = probeBase_;
        url.setPath(path);
        return url;
    }

    QTemporaryDir settingsFolder;
    dev::DevBackend backend;
    std::unique_ptr<dev::LocalService> service;
    std::unique_ptr<kit::APIClient> api;
    platform::MemoryKeychain vaultKeychain;
    std::unique_ptr<platform::LinuxVpnSystem> system;
    std::shared_ptr<TunnelController> tunnel;
    std::shared_ptr<AppSettings> settings;
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    MemorySessionStorage storage;
    std::unique_ptr<AppCoreModel> model;

private:
    static QCoro::Task<bool> activated() { co_return true; }

    QUrl probeBase_;
};

} // namespace tovani::app_core::testing
