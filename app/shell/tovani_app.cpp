/*
 * Provides the process-wide workspace, created once and never deleted, and passes extension
 * activation on to the shared activator.
 */
#include "app/shell/tovani_app.h"

#include "app/shell/system_extension_activator.h"
#include "platform/desktop/system_workspace.h"

namespace tovani::app {

platform::Workspace& TovaniApp::workspace() {
    static auto* workspace = new platform::SystemWorkspace();
    return *workspace;
}

QCoro::Task<bool> TovaniApp::activateSystemExtension() {
    co_return co_await SystemExtensionActivator::shared().activate();
}

} // namespace tovani::app
