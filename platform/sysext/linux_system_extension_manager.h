#pragma once

#include <optional>

#include "platform/netext/linux/provider_installation.h"
#include "platform/netext/linux/tunnel_engine_setting.h"
#include "platform/sysext/system_extension_manager.h"

namespace tovani::platform {

// On Linux the tunnel provider program stands for the extension, and it is
// active when a tunnel can run: with the simulated engine, when this process
// holds network privilege itself (root, or a namespace of its own) and an
// engine is named, or when the privileged part, put in place by a root
// install step, is ready for this user. Otherwise the request fails with the
// reason, which names the command that installs what is missing. Nothing is
// asked of the user at run time, so no request ever waits for an approval.
class LinuxSystemExtensionManager final : public SystemExtensionManager {
    Q_OBJECT
public:
    struct Options {
        // Default: the app's own.
        std::optional<ProviderInstallation> installation;
        // Default: read from the environment at each request.
        std::optional<TunnelEngineSetting> engine;
        // Default: whether this process holds network privilege.
        std::optional<bool> privileged;
    };

    // With every option at its default.
    LinuxSystemExtensionManager();
    explicit LinuxSystemExtensionManager(Options options, QObject* parent = nullptr);

    void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override;

private:
    void answer(const std::shared_ptr<SystemExtensionRequest>& request);

    Options options_;
    ProviderInstallation installation_;
};

} // namespace tovani::platform
