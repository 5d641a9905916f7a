#include "platform/linux_vpn_system.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include "platform/real_clock.h"
#include "platform/worker_queue.h"

namespace tovani::platform {

namespace {

const QString kProviderProgramName = QStringLiteral("tovani-tunnel");

// The preferences file is written with fsync; its reads and writes run on the
// files' queue, in the order asked. Each work is named before the co_await:
// g++ 12 destroys a temporary in a co_await operand twice.
QCoro::Task<std::variant<QList<VpnConfiguration>, NetextError>>
readPreferences(VpnPreferencesFile preferences) {
    auto read = [preferences] {
        return preferences.readAll();
    };
    co_return co_await WorkerQueue::files().run(std::move(read));
}

QCoro::Task<std::optional<NetextError>> savePreferences(VpnPreferencesFile preferences,
                                                        VpnConfiguration configuration) {
    auto save = [preferences, configuration] {
        return preferences.save(configuration);
    };
    co_return co_await WorkerQueue::files().run(std::move(save));
}

QCoro::Task<std::optional<NetextError>> removePreferences(VpnPreferencesFile preferences,
                                                          QString identifier) {
    auto remove = [preferences, identifier] {
        return preferences.remove(identifier);
    };
    co_return co_await WorkerQueue::files().run(std::move(remove));
}

// Answered when the system went away during a wait.
NetextError systemGone() {
    return NetextError{NetextError::Code::configurationReadWriteFailed,
                       QStringLiteral("The VPN service is gone.")};
}

} // namespace

LinuxVpnSystem::LinuxVpnSystem() : LinuxVpnSystem(Options{}) {}

LinuxVpnSystem::LinuxVpnSystem(Options options, QObject* parent)
    : VpnSystem(parent), options_(std::move(options)),
      preferences_(options_.dataFolder.isEmpty()
                       ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                       : options_.dataFolder) {
    if (options_.dataFolder.isEmpty()) {
        options_.dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }
    if (options_.runtimeFolder.isEmpty()) {
        options_.runtimeFolder = defaultRuntimeFolder();
    }
    if (options_.providerProgram.isEmpty()) {
        options_.providerProgram = defaultProviderProgram();
    }
    if (!options_.clock) {
        options_.clock = &RealClock::shared();
    }
    if (!options_.peerUserId) {
        options_.peerUserId = currentUserId();
    }
}

QString LinuxVpnSystem::defaultProviderProgram() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(kProviderProgramName);
}

QString LinuxVpnSystem::defaultRuntimeFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
        .filePath(QStringLiteral("tovani"));
}

QCoro::Task<VpnSystem::ConfigurationsLoaded> LinuxVpnSystem::loadConfigurations() {
    return loadAllStored(QPointer<LinuxVpnSystem>(this));
}

QCoro::Task<VpnSystem::ConfigurationsLoaded>
LinuxVpnSystem::loadAllStored(QPointer<LinuxVpnSystem> self) {
    auto read = co_await readPreferences(self->preferences_);
    if (!self) {
        co_return systemGone();
    }
    if (auto* error = std::get_if<NetextError>(&read)) {
        co_return *error;
    }
    const auto configurations = std::get<QList<VpnConfiguration>>(std::move(read));
    for (const auto& configuration : configurations) {
        if (!self) {
            break;
        }
        co_await self->linuxConnectionFor(configuration.identifier)
            ->configurationStored(configuration);
    }
    co_return configurations;
}

QCoro::Task<std::optional<NetextError>>
LinuxVpnSystem::saveConfiguration(const VpnConfiguration& configuration) {
    return saveStored(QPointer<LinuxVpnSystem>(this), configuration);
}

QCoro::Task<std::optional<NetextError>> LinuxVpnSystem::saveStored(QPointer<LinuxVpnSystem> self,
                                                                   VpnConfiguration configuration) {
    if (!configuration.protocolConfiguration) {
        co_return NetextError{NetextError::Code::configurationInvalid,
                              QStringLiteral("The VPN configuration has no tunnel provider.")};
    }
    if (auto error = co_await savePreferences(self->preferences_, configuration)) {
        co_return error;
    }
    if (!self) {
        co_return systemGone();
    }
    co_await self->linuxConnectionFor(configuration.identifier)->configurationStored(configuration);
    co_return std::nullopt;
}

QCoro::Task<VpnSystem::ConfigurationLoaded>
LinuxVpnSystem::loadConfiguration(const QString& identifier) {
    return loadStored(QPointer<LinuxVpnSystem>(this), identifier);
}

QCoro::Task<VpnSystem::ConfigurationLoaded>
LinuxVpnSystem::loadStored(QPointer<LinuxVpnSystem> self, QString identifier) {
    auto read = co_await readPreferences(self->preferences_);
    if (!self) {
        co_return systemGone();
    }
    if (auto* error = std::get_if<NetextError>(&read)) {
        co_return *error;
    }
    for (const auto& configuration : std::get<QList<VpnConfiguration>>(read)) {
        if (configuration.identifier == identifier) {
            co_await self->linuxConnectionFor(identifier)->configurationStored(configuration);
            co_return configuration;
        }
    }
    co_return NetextError{NetextError::Code::configurationStale,
                          QStringLiteral("The VPN configuration is not installed.")};
}

QCoro::Task<std::optional<NetextError>>
LinuxVpnSystem::removeConfiguration(const QString& identifier) {
    return removeStored(QPointer<LinuxVpnSystem>(this), identifier);
}

QCoro::Task<std::optional<NetextError>> LinuxVpnSystem::removeStored(QPointer<LinuxVpnSystem> self,
                                                                     QString identifier) {
    if (auto error = co_await removePreferences(self->preferences_, identifier)) {
        co_return error;
    }
    if (!self) {
        co_return systemGone();
    }
    self->linuxConnectionFor(identifier)->configurationRemoved();
    co_return std::nullopt;
}

VpnConnection* LinuxVpnSystem::connectionFor(const QString& identifier) {
    return linuxConnectionFor(identifier);
}

LinuxVpnConnection* LinuxVpnSystem::linuxConnectionFor(const QString& identifier) {
    auto& connection = connections_[identifier];
    if (!connection) {
        connection = new LinuxVpnConnection(
            *this, {QDir(options_.runtimeFolder).filePath(identifier + QStringLiteral(".sock")),
                    options_.runtimeFolder, options_.providerProgram, options_.dataFolder,
                    options_.clock, *options_.peerUserId});
    }
    return connection;
}

} // namespace tovani::platform
