/*
 * Serves the load, save and remove coroutines from a list of configurations held in memory. Each
 * of them first asks takeFault, which counts the call and may hand back a planned error; only
 * after that is the list touched, so a failing call leaves it as it was. Saving, removing and
 * installing also pass the new state on to the connection of that identifier. Installing and
 * looking up connections bypass takeFault, so they are neither counted nor made to fail.
 */
#include "platform/testing/fake_vpn_system.h"

#include <QUuid>

namespace tovani::platform {

FakeVpnSystem::FakeVpnSystem(Clock& clock, QObject* parent) : VpnSystem(parent), clock_(clock) {}

QString FakeVpnSystem::install(VpnConfiguration configuration) {
    if (configuration.identifier.isEmpty()) {
        configuration.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    const auto index = indexOf(configuration.identifier);
    if (index >= 0) {
        stored_.replace(index, configuration);
    } else {
        stored_.append(configuration);
    }
    // Set-up passes false so nothing is announced; saveConfiguration and removeConfiguration pass
    // true.
    connection(configuration.identifier)->setStored(configuration, false);
    return configuration.identifier;
}

FakeVpnConnection* FakeVpnSystem::connection(const QString& identifier) {
    // The lookup inserts a null pointer for a new identifier, and the reference lets the new
    // connection be written into that slot. Entries are not erased, so an identifier removed and
    // stored again gets the same object.
    auto& connection = connections_[identifier];
    if (!connection) {
        connection = new FakeVpnConnection(*this, clock_);
    }
    return connection;
}

void FakeVpnSystem::failNext(Operation operation, NetextError error, int times) {
    // Replaces an earlier plan for the same operation, count included; passing 0 for times disarms
    // it.
    faults_[operation] = Fault{std::move(error), times};
}

int FakeVpnSystem::callCount(Operation operation) const {
    const auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
}

std::optional<NetextError> FakeVpnSystem::takeFault(Operation operation) {
    // Counted before the fault is looked up, so callCount includes calls that fail.
    ++calls_[operation];
    auto found = faults_.find(operation);
    if (found == faults_.end() || found->second.remaining == 0) {
        return std::nullopt;
    }
    // A negative count is never lowered, so it fails without end. With times = 2 the count goes 2,
    // 1, 0 and the third call succeeds.
    if (found->second.remaining > 0) {
        --found->second.remaining;
    }
    return found->second.error;
}

qsizetype FakeVpnSystem::indexOf(const QString& identifier) const {
    for (qsizetype i = 0; i < stored_.size(); ++i) {
        if (stored_.at(i).identifier == identifier) {
            return i;
        }
    }
    return -1;
}

QCoro::Task<VpnSystem::ConfigurationsLoaded> FakeVpnSystem::loadConfigurations() {
    if (auto error = takeFault(Operation::loadAll)) {
        co_return *error;
    }
    // A copy: QCoro 0.8 moves from an lvalue co_returned as another type.
    co_return QList<VpnConfiguration>(stored_);
}

QCoro::Task<std::optional<NetextError>>
FakeVpnSystem::saveConfiguration(const VpnConfiguration& configuration) {
    if (auto error = takeFault(Operation::save)) {
        co_return error;
    }
    // Saving one identifier twice adds two entries here, while stored_ keeps one, replaced at its
    // old position.
    saved_.append(configuration);
    const auto index = indexOf(configuration.identifier);
    if (index >= 0) {
        stored_.replace(index, configuration);
    } else {
        stored_.append(configuration);
    }
    connection(configuration.identifier)->setStored(configuration, true);
    co_return std::nullopt;
}

QCoro::Task<VpnSystem::ConfigurationLoaded>
FakeVpnSystem::loadConfiguration(const QString& identifier) {
    if (auto error = takeFault(Operation::load)) {
        co_return *error;
    }
    const auto index = indexOf(identifier);
    if (index < 0) {
        co_return NetextError{NetextError::Code::configurationStale,
                              QStringLiteral("The VPN configuration is not installed.")};
    }
    co_return stored_.at(index);
}

QCoro::Task<std::optional<NetextError>>
FakeVpnSystem::removeConfiguration(const QString& identifier) {
    if (auto error = takeFault(Operation::remove)) {
        co_return error;
    }
    const auto index = indexOf(identifier);
    if (index < 0) {
        co_return NetextError{NetextError::Code::configurationStale,
                              QStringLiteral("The VPN configuration is not installed.")};
    }
    stored_.removeAt(index);
    connection(identifier)->setStored(std::nullopt, true);
    co_return std::nullopt;
}

VpnConnection* FakeVpnSystem::connectionFor(const QString& identifier) {
    return connection(identifier);
}

} // namespace tovani::platform
