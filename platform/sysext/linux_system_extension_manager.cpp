/*
 * Answers activation requests by checking what is already on the machine; nothing gets installed
 * here. submitRequest() only queues answer(), which looks at the provider program first and at the
 * engine and privilege second. A request with a delegate ends in one call to it, a failure or
 * completed.
 */
#include "platform/sysext/linux_system_extension_manager.h"

#include <QFileInfo>

#include "platform/netext/linux/network_privilege.h"

namespace tovani::platform {

namespace {

void fail(SystemExtensionRequest& request, SystemExtensionError::Code code, const QString& text) {
    if (auto* delegate = request.delegate()) {
        delegate->requestDidFailWithError(request, {code, text});
    }
}

} // namespace

LinuxSystemExtensionManager::LinuxSystemExtensionManager()
    : LinuxSystemExtensionManager(Options{}) {}

// installation_ is built from options_, so options_ must stay declared before it.
LinuxSystemExtensionManager::LinuxSystemExtensionManager(Options options, QObject* parent)
    : SystemExtensionManager(parent), options_(std::move(options)),
      installation_(options_.installation.value_or(ProviderInstallation::standard())) {}

void LinuxSystemExtensionManager::submitRequest(std::shared_ptr<SystemExtensionRequest> request) {
    // The lambda shares ownership of the request until it is answered; with this as context, Qt
    // drops the call once the manager is destroyed.
    QMetaObject::invokeMethod(
        this, [this, request] { answer(request); }, Qt::QueuedConnection);
}

void LinuxSystemExtensionManager::answer(const std::shared_ptr<SystemExtensionRequest>& request) {
    auto* delegate = request->delegate();
    if (!delegate) {
        return;
    }
    const QFileInfo program(installation_.bundledProgram);
    if (!program.isFile() || !program.isExecutable()) {
        fail(*request, SystemExtensionError::Code::extensionNotFound,
             QStringLiteral("The tunnel provider program is not installed at %1.")
                 .arg(installation_.bundledProgram));
        return;
    }
    // value_or() evaluates its argument even when the option is set, so both lookups run each
    // time.
    const auto choice =
        installation_.choose(options_.engine.value_or(TunnelEngineSetting::fromEnvironment()),
                             options_.privileged.value_or(processHasNetworkPrivilege()));
    if (choice.problem) {
        fail(*request, SystemExtensionError::Code::validationFailed, *choice.problem);
        return;
    }
    delegate->requestDidFinishWithResult(*request, SystemExtensionRequestResult::completed);
}

} // namespace tovani::platform
