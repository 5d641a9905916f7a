#pragma once

#include <qcoro/qcorotask.h>

#include "platform/desktop/workspace.h"

namespace tovani::app {

// The services the application shell hands to the engine.
class TovaniApp {
public:
    TovaniApp() = delete;

    // The desktop's workspace, made on first use; lives until the process ends.
    static platform::Workspace& workspace();

    // Activates the packet-tunnel provider through the shared activator and
    // answers unchanged: true when it is active.
    static QCoro::Task<bool> activateSystemExtension();
};

} // namespace tovani::app
