#pragma once

#include <QFileSystemWatcher>

#include <map>

#include "platform/runtime/clock.h"
#include "platform/netext/linux/linux_vpn_connection.h"
#include "platform/netext/linux/vpn_preferences_file.h"
#include "platform/netext/vpn_system.h"

namespace tovani::platform {

// The VPN service on Linux: configurations in a JSON file in the app's data
// folder, tunnels run by the provider program `tovani-tunnel`, each listening
// on "<configuration id>.sock" in a per-user runtime folder of mode 0700. A
// tunnel started elsewhere (by the on-demand supervisor, another window) is
// found as soon as its socket appears. While a configuration connects on
// demand, the supervisor program `tovani-supervisor` runs, and starts at login
// where it can work from there (see loginEntryProblem).
class LinuxVpnSystem final : public VpnSystem {
    Q_OBJECT
public:
    struct Options {
        // Holds the preferences file and the provider's state; default: the app's data folder.
        QString dataFolder;
        // Holds the providers' sockets; default: "$XDG_RUNTIME_DIR/tovani".
        QString runtimeFolder;
        // Default: chosen at each start: `tovani-tunnel` in the folder of the
        // running program for the simulated engine or a privileged process,
        // else the installed privileged provider.
        QString providerProgram;
        // Default: `tovani-supervisor` in the folder of the running program;
        // on-demand rules are not acted on when it is missing.
        QString supervisorProgram;
        // Where its login entry goes ("autostart/" inside); default: the user's config folder.
        QString configFolder;
        // Default: the real clock.
        Clock* clock = nullptr;
        // The user a provider's socket must belong to; default: this process's user.
        std::optional<uint> peerUserId;
        // Where the provider and the supervisor append their output and
        // errors; default: the journal.
        QString helperLog;
        // The supervisor's own service: a tunnel's end reads as it is, never
        // as the restart the supervisor itself may bring.
        bool supervising = false;
    };

    // With every option at its default.
    LinuxVpnSystem();
    explicit LinuxVpnSystem(Options options, QObject* parent = nullptr);

    const QString& runtimeFolder() const { return options_.runtimeFolder; }

    static QString defaultSupervisorProgram();
    static QString defaultRuntimeFolder();
    // Why `supervisorProgram`, started at login, could not bring this run's
    // tunnel up, or nothing when it can. A login has none of this process's
    // environment: not its simulated engine, nor the development settings of
    // a run from the build folder.
    static std::optional<QString> loginEntryProblem(const QString& supervisorProgram);

signals:
    // Something in the runtime folder changed: a provider's socket, a
    // configuration's on-demand file, the supervisor's record.
    void runtimeFolderChanged();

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
    // Settles every stored configuration's connection again.
    static QCoro::Task<> rediscover(QPointer<LinuxVpnSystem> self);
    static QCoro::Task<std::optional<NetextError>> removeStored(QPointer<LinuxVpnSystem> self,
                                                                QString identifier);
    LinuxVpnConnection* linuxConnectionFor(const QString& identifier);
    // After a configuration was stored or removed: runs the supervisor when
    // the saved one connects on demand, and keeps its login entry while any
    // does and the entry can work; an entry for this supervisor that cannot goes.
    void updateSupervision(const VpnConfiguration* saved);
    void watchRuntimeFolder();

    Options options_;
    VpnPreferencesFile preferences_;
    std::map<QString, LinuxVpnConnection*> connections_;
    QFileSystemWatcher runtimeWatcher_;
};

} // namespace tovani::platform
