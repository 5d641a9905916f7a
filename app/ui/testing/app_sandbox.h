/*
 * Wires a loopback backend, an API client that talks to it, and an ApplicationOptions value from
 * which a test can start the app. The constructor does the wiring but reports no failure, so
 * isReady() has to be checked before anything else. signIn() then takes a core that the test has
 * built and brings it through e-mail sign-in over the same client. The options hold raw pointers
 * into this object, so the sandbox must outlive whatever was built from them.
 */
#pragma once

#include <QTemporaryDir>

#include <memory>

#include "app-core/tests/recording_hooks.h"
#include "app/shell/application.h"
#include "dev/dev_backend.h"
#include "dev/local_service.h"
#include "dev/probe_routes.h"
#include "kit/api/api_client.h"
#include "kit/probe/network_probe_transport.h"
#include "platform/desktop/defaults.h"
#include "platform/testing/memory_keychain.h"
#include "platform/runtime/real_clock.h"
#include "testsupport/provider_sandbox.h"
#include "testsupport/run_sync.h"

namespace tovani::ui::testing {

// The app as `tovani` builds it, with everything it keeps in folders and
// stores of its own: the development backend on loopback (e-mail code
// 123456), the real provider program `program` with the simulated engine, the
// session in memory, settings in a temporary file.
class AppSandbox : public tovani::testing::ProviderSandbox {
public:
    explicit AppSandbox(const QString& program) {
        // Comes first because the base URL read below needs the port. A failed start shows later
        // as port 0 in isReady().
        backend.listen();
        dev::addProbeRoutes(backend);
        dev::LocalService::Options serviceOptions;
        serviceOptions.fixedEmailCode = QStringLiteral("123456");
        // signIn() accepts a finished AuthResult and has no polling loop, so a new account must
        // not start out pending.
        serviceOptions.pendingPolls = 0;
        service = std::make_unique<dev::LocalService>(backend, platform::RealClock::shared(),
                                                      serviceOptions);
        api = std::make_unique<kit::APIClient>(QList<QUrl>{backend.baseUrl()});
        options.vpn.dataFolder = data.path();
        options.vpn.runtimeFolder = runtimeFolder();
        options.vpn.providerProgram = program;
        // A borrowed pointer: `api` keeps ownership.
        options.api = api.get();
        options.settings = std::make_shared<app_core::AppSettings>(
            std::make_shared<platform::Defaults>(
                settingsFolder.filePath(QStringLiteral("defaults.json"))),
            std::nullopt, false);
        options.store = storage.hooks();
        options.device = kit::DeviceIdentity{QStringLiteral("00112233445566778899aabbccddeeff"),
                                             QStringLiteral("Test \u00b7 0011")};
        options.activateSystemExtension = &activated;
        // The probe asks the loopback backend, so its answer doesn't depend on the machine's own
        // network.
        options.environment.probe = std::make_shared<kit::Probe>(
            platform::RealClock::shared(), std::make_shared<kit::NetworkProbeTransport>(),
            QList<QUrl>{urlOn("/generate_204")});
        options.environment.probeOrigins = QList<QUrl>{urlOn("/api/probe/bulk/v1")};
        options.vaultKeychain = &vault;
    }

    bool isReady() const { return isValid() && settingsFolder.isValid() && backend.port() != 0; }

    // Signs `email` in with the backend's e-mail code and completes the
    // sign-in on `core`; true when it is signed in.
    bool signIn(app_core::AppCoreModel& core, const QString& email) {
        using tovani::testing::runSync;
        // The code is requested before it is verified. The result is judged further down, together
        // with the outcome of the verification.
        const auto started = runSync(api->startEmailSignIn(email));
        const auto device = runSync(core.awaitDevice());
        if (!device) {
            return false;
        }
        const auto outcome = runSync(
            api->verifyEmailCode(email, QStringLiteral("123456"), device->id, device->name, false));
        // A truthy value inside `started` counts as failure, just like a missing one. An outcome
        // other than AuthResult fails too.
        if (!started || *started || !outcome ||
            !std::holds_alternative<kit::AuthResult>(*outcome)) {
            return false;
        }
        // Finishing within 20 seconds isn't enough: the core must also report itself signed in.
        return runSync(core.completeSignIn(std::get<kit::AuthResult>(*outcome),
                                           QStringLiteral("email")),
                       std::chrono::seconds(20)) &&
               core.isSignedIn();
    }

    // `path` needs its leading slash, as in "/generate_204"; scheme, host and port stay those of
    // the backend.
    QUrl urlOn(const char* path) const {
        QUrl url = backend.baseUrl();
        url.setPath(QString::fromLatin1(path));
        return url;
    }

    QTemporaryDir settingsFolder;
    // Members are destroyed in reverse order, so the service goes before the backend it was given.
    dev::DevBackend backend;
    std::unique_ptr<dev::LocalService> service;
    std::unique_ptr<kit::APIClient> api;
    app_core::testing::MemorySessionStorage storage;
    platform::MemoryKeychain vault;
    ApplicationOptions options;

private:
    static QCoro::Task<bool> activated() { co_return true; }
};

} // namespace tovani::ui::testing
