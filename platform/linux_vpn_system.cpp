/*
 * Ties the stored VPN configurations to their connection objects, one per identifier, made on
 * first use. Loading and saving go to the preferences file first; only what the file holds is then
 * passed to the connection, and the caller's task ends after the connection has taken it in. The
 * work that waits sits in static coroutines that take copies and a QPointer, because the caller's
 * arguments and this object may be gone when a wait ends.
 */
#include "platform/linux_vpn_system.h"

#include <QDir>
#include <QStandardPaths>

#include "platform/real_clock.h"

namespace tovani::platform {

LinuxVpnSystem::LinuxVpnSystem() : LinuxVpnSystem(Options{}) {}

LinuxVpnSystem::LinuxVpnSystem(Options options, QObject* parent)
    : VpnSystem(parent), options_(std::move(options)),
      preferences_(options_.dataFolder.isEmpty()
                       ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                       : options_.dataFolder) {
    // preferences_ was built in the initialiser list, before this default is filled in, so it
    // works out the same folder for itself. The two expressions must stay alike, or the provider's
    // state and the preferences part ways.
    if (options_.dataFolder.isEmpty()) {
        options_.dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }
    if (options_.runtimeFolder.isEmpty()) {
        options_.runtimeFolder = defaultRuntimeFolder();
    }
    if (!options_.clock) {
        options_.clock = &RealClock::shared();
    }
    // linuxConnectionFor() dereferences this without a check, so it must hold a value from here
    // on.
    if (!options_.peerUserId) {
        options_.peerUserId = currentUserId();
    }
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
    auto read = self->preferences_.readAll();
    if (auto* error = std::get_if<NetextError>(&read)) {
        co_return *error;
    }
    const auto configurations = std::get<QList<VpnConfiguration>>(std::move(read));
    for (const auto& configuration : configurations) {
        // The system may have been destroyed while the last connection settled. The remaining
        // connections are then not told, but the caller still gets the whole list that was read.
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
    // A failed save returns before the connection is told, so the connection does not act on a
    // configuration the file lacks.
    if (auto error = self->preferences_.save(configuration)) {
        co_return error;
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
    auto read = self->preferences_.readAll();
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
    // Nothing is awaited here, so the body runs to its end within the call and may use the
    // caller's reference directly.
    if (auto error = preferences_.remove(identifier)) {
        co_return error;
    }
    linuxConnectionFor(identifier)->configurationRemoved();
    co_return std::nullopt;
}

VpnConnection* LinuxVpnSystem::connectionFor(const QString& identifier) {
    return linuxConnectionFor(identifier);
}

LinuxVpnConnection* LinuxVpnSystem::linuxConnectionFor(const QString& identifier) {
    // operator[] adds a null entry for a new identifier, which is filled at once. Entries stay
    // after a removal, so a configuration saved again under the same identifier meets the same
    // connection.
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
