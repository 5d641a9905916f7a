/*
 * Settles activation requests by inspecting the provider program and the engine setting; nothing
 * gets installed here. A submitted request goes through the event loop to answer(), which reports
 * one outcome to the request's delegate. The checks run in order and the first to fail decides the
 * error.
 */
#include "platform/linux_system_extension_manager.h"

#include <QFileInfo>

#include "platform/linux_vpn_system.h"

namespace tovani::platform {

LinuxSystemExtensionManager::LinuxSystemExtensionManager()
    : LinuxSystemExtensionManager(Options{}) {}

LinuxSystemExtensionManager::LinuxSystemExtensionManager(Options options, QObject* parent)
    : SystemExtensionManager(parent), options_(std::move(options)) {
    if (options_.providerProgram.isEmpty()) {
        options_.providerProgram = LinuxVpnSystem::defaultProviderProgram();
    }
}

void LinuxSystemExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
    // Queued, so the delegate hears nothing until submitRequest() has returned. The captured
    // shared pointer keeps the request alive until then, and Qt drops the call if this manager is
    // destroyed first.
    QMetaObject::invokeMethod(
        this, [this, request] { answer(*request); }, Qt::QueuedConnection);
}

void LinuxSystemExtensionManager::answer(SystemExtensionRequest& request) const {
    auto* delegate = request.delegate();
    if (!delegate) {
        return;
    }
    const QFileInfo program(options_.providerProgram);
    if (!program.isFile() || !program.isExecutable()) {
        delegate->requestDidFailWithError(
            request, {SystemExtensionError::Code::extensionNotFound,
                      QStringLiteral("The tunnel provider program is not installed at %1.")
                          .arg(options_.providerProgram)});
        return;
    }
    const auto engine = options_.engine.value_or(TunnelEngineSetting::fromEnvironment());
    if (!engine.isAvailable()) {
        delegate->requestDidFailWithError(
            request, {SystemExtensionError::Code::validationFailed, engine.problem});
        return;
    }
    delegate->requestDidFinishWithResult(request, SystemExtensionRequestResult::completed);
}

} // namespace tovani::platform
