#pragma once

#include <QPointer>
#include <QProcess>

#include <optional>

#include "platform/netext/linux/provider_installation.h"
#include "platform/sysext/system_extension_manager.h"
#include "platform/netext/linux/tunnel_engine_setting.h"

namespace tovani::platform {

// On Linux the tunnel provider program stands for the extension, and
// activating it means giving it the network privilege a real engine needs.
// An activation completes at once for the simulated engine (it needs none),
// when this process is privileged already (root, or a namespace of its own),
// or when the installed privileged provider is the bundled one. Otherwise the
// user approves, through polkit (pkexec), the one install step that copies
// the provider to a root-owned folder with CAP_NET_ADMIN; the request needs
// approval while the prompt is up. Without a provider program, without an
// engine, or without approval, it fails with the reason.
class LinuxSystemExtensionManager final : public SystemExtensionManager {
    Q_OBJECT
public:
    struct Options {
        // Default: the app's own.
        std::optional<ProviderInstallation> installation;
        // Default: read from the environment at each request.
        std::optional<TunnelEngineSetting> engine;
        // Runs the install step as root after the user's approval; default "/usr/bin/pkexec".
        QString approvalProgram;
        // Default: whether this process holds network privilege.
        std::optional<bool> privileged;
    };

    // With every option at its default.
    LinuxSystemExtensionManager();
    explicit LinuxSystemExtensionManager(Options options, QObject* parent = nullptr);

    void submitRequest(std::shared_ptr<SystemExtensionRequest> request) override;

private:
    void answer(const std::shared_ptr<SystemExtensionRequest>& request);
    void askApproval(const std::shared_ptr<SystemExtensionRequest>& request);
    void approvalEnded(const std::shared_ptr<SystemExtensionRequest>& request, QProcess* process);

    Options options_;
    ProviderInstallation installation_;
};

} // namespace tovani::platform
