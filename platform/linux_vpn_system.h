#pragma once

#include <map>

#include "platform/clock.h"
#include "platform/linux_vpn_connection.h"
#include "platform/vpn_preferences_file.h"
#include "platform/vpn_system.h"

namespace tovani::platform {

// The VPN service on Linux: configurations in a JSON file in the app's data
// folder, tunnels run by the provider program `tovani-tunnel`, each listening
// on "<configuration id>.sock" in a per-user runtime folder of mode 0700.
class LinuxVpnSystem final : public VpnSystem {
    Q_OBJECT
public:
    struct Options {
        // Holds the preferences file and the provider's state; default: the app's data folder.
        QString dataFolder;
        // Holds the providers' sockets; default: "$XDG_RUNTIME_DIR/tovani".
        QString runtimeFolder;
        // Default: chosen at each start, the installed provider when it holds
        // network privilege, else `tovani-tunnel` in the folder of the running program.
        QString providerProgram;
        // Default: the real clock.
        Clock* clock = nullptr;
        // The user a provider's socket must belong to; default: this process's user.
        std::optional<uint> peerUserId;
    };

    // With every option at its default.
    LinuxVpnSystem();
    explicit LinuxVpnSystem(Options options, QObject* parent = nullptr);

    static QString defaultRuntimeFolder();

protected:
    QCoro::Task<ConfigurationsLoaded> loadConfigurations() override;
    QCoro::Task<std::optional<NetextError>>
    saveConfiguration(const VpnConfiguration& configuration) override;
    QCoro::Task<ConfigurationLoaded> loadConfiguration(const QString& identifier) override;
    QCoro::Task<std::optional<NetextError>> removeConfiguration(const QString& identifier) override;
    VpnConnection* connectionFor(const QString& identifier) override;

private:
    static QCoro::Task<ConfigurationsLoaded> loadAllStored(QPointer<LinuxVpnSystem> self);
    static QCoro::Task<std::optional<NetextError>> saveStored(QPointer<LinuxVpnSystem> self,
                                                              VpnConfiguration configuration);
    static QCoro::Task<ConfigurationLoaded> loadStored(QPointer<LinuxVpnSystem> self,
                                                       QString identifier);
    LinuxVpnConnection* linuxConnectionFor(const QString& identifier);

    Options options_;
    VpnPreferencesFile preferences_;
    std::map<QString, LinuxVpnConnection*> connections_;
};

} // namespace tovani::platform
