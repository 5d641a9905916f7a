#pragma once

#include <optional>

#include "platform/system_extension_manager.h"
#include "platform/tunnel_engine_setting.h"

namespace tovani::platform {

// On Linux the tunnel provider program stands for the extension: an
// activation completes when the program is installed and a tunnel engine is
// available, and fails with the reason otherwise. Nothing needs approval.
class LinuxSystemExtensionManager final : public SystemExtensionManager {
    Q_OBJECT
public:
    struct Options {
        // Default: `tovani-tunnel` in the folder of the running program.
        QString providerProgram;
        // Default: read from the environment at each request.
        std::optional<TunnelEngineSetting> engine;
    };

    // With every option at its default.
    LinuxSystemExtensionManager();
    explicit LinuxSystemExtensionManager(Options options, QObject* parent = nullptr);

    void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override;

private:
    void answer(SystemExtensionRequest& request) const;

    Options options_;
};

} // namespace tovani::platform
