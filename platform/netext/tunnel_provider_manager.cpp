/*
 * Carries settings between memory and VpnSystem in coroutines. Each public method passes
 * shared_from_this() to a static coroutine whose frame holds that pointer, so the manager outlives
 * the co_await even if its caller lets go of it.
 */
#include "platform/netext/tunnel_provider_manager.h"

#include "platform/netext/vpn_system.h"

namespace tovani::platform {

namespace {

NetextError systemGone() {
    return {NetextError::Code::configurationReadWriteFailed,
            QStringLiteral("The VPN service is no longer available.")};
}

} // namespace

// Both pointers are kept as QPointer and turn null when their object is destroyed.
TunnelProviderManager::TunnelProviderManager(VpnSystem& system, VpnConfiguration configuration,
                                             VpnConnection* connection)
    : system_(&system), configuration_(std::move(configuration)), connection_(connection) {}

QCoro::Task<std::optional<NetextError>> TunnelProviderManager::saveToPreferences() {
    // Throws std::bad_weak_ptr unless a shared_ptr already owns the manager.
    return save(shared_from_this());
}

QCoro::Task<std::optional<NetextError>> TunnelProviderManager::loadFromPreferences() {
    return load(shared_from_this());
}

QCoro::Task<std::optional<NetextError>> TunnelProviderManager::removeFromPreferences() {
    return remove(shared_from_this());
}

QCoro::Task<std::optional<NetextError>>
TunnelProviderManager::save(std::shared_ptr<TunnelProviderManager> self) {
    if (!self->system_) {
        co_return systemGone();
    }
    co_return co_await self->system_->saveConfiguration(self->configuration_);
}

QCoro::Task<std::optional<NetextError>>
TunnelProviderManager::load(std::shared_ptr<TunnelProviderManager> self) {
    if (!self->system_) {
        co_return systemGone();
    }
    // The system may be gone after this await, so only `loaded` and `self` are used from here on.
    auto loaded = co_await self->system_->loadConfiguration(self->configuration_.identifier);
    if (auto* error = std::get_if<NetextError>(&loaded)) {
        co_return *error;
    }
    // Reached on success only: a failed load leaves the settings in memory as they were.
    self->configuration_ = std::get<VpnConfiguration>(std::move(loaded));
    co_return std::nullopt;
}

QCoro::Task<std::optional<NetextError>>
TunnelProviderManager::remove(std::shared_ptr<TunnelProviderManager> self) {
    if (!self->system_) {
        co_return systemGone();
    }
    co_return co_await self->system_->removeConfiguration(self->configuration_.identifier);
}

} // namespace tovani::platform
