/*
 * Builds manager objects for stored and new configurations. Both paths end in managerFor, which
 * pairs a fresh manager with the connection connectionFor returns for the identifier, so session
 * state is shared while managers are not.
 */
#include "platform/netext/vpn_system.h"

#include <QUuid>

namespace tovani::platform {

VpnSystem::VpnSystem(QObject* parent) : QObject(parent) {}

QCoro::Task<VpnSystem::LoadResult> VpnSystem::loadAllFromPreferences() {
    return loadAll(QPointer<VpnSystem>(this));
}

// Static, with the QPointer copied into the coroutine, because the system may be destroyed while
// loading is suspended. The task starts at once, so `self` is still valid for the first call;
// after co_await it must be checked.
QCoro::Task<VpnSystem::LoadResult> VpnSystem::loadAll(QPointer<VpnSystem> self) {
    auto loaded = co_await self->loadConfigurations();
    LoadResult result;
    if (auto* error = std::get_if<NetextError>(&loaded)) {
        result.error = *error;
    } else if (!self) {
        result.error = NetextError{NetextError::Code::configurationReadWriteFailed,
                                   QStringLiteral("The VPN service is no longer available.")};
    } else {
        for (const auto& configuration : std::get<QList<VpnConfiguration>>(loaded)) {
            result.managers.append(self->managerFor(configuration));
        }
    }
    co_return result;
}

std::shared_ptr<TunnelProviderManager> VpnSystem::makeManager() {
    VpnConfiguration configuration;
    configuration.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return managerFor(configuration);
}

std::shared_ptr<TunnelProviderManager>
VpnSystem::managerFor(const VpnConfiguration& configuration) {
    return std::make_shared<TunnelProviderManager>(*this, configuration,
                                                   connectionFor(configuration.identifier));
}

} // namespace tovani::platform
