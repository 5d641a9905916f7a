#pragma once

#include <map>

#include "platform/runtime/clock.h"
#include "platform/testing/fake_vpn_connection.h"
#include "platform/netext/vpn_system.h"

namespace tovani::platform {

// VPN preferences in memory for tests, with failure injection and call
// counts; each configuration's connection is a FakeVpnConnection.
class FakeVpnSystem final : public VpnSystem {
    Q_OBJECT
public:
    enum class Operation { loadAll, save, load, remove };

    explicit FakeVpnSystem(Clock& clock, QObject* parent = nullptr);

    // Stores a configuration as if saved earlier (no notification); an empty
    // identifier gets a new one. Returns the identifier.
    QString install(VpnConfiguration configuration);
    // The stored configurations, in order.
    QList<VpnConfiguration> stored() const { return stored_; }
    // Every configuration saved, in the order saved.
    QList<VpnConfiguration> saved() const { return saved_; }
    // The connection of a configuration (made on first use).
    FakeVpnConnection* connection(const QString& identifier);

    // The next `times` calls of `operation` fail with `error` (times < 0: every call).
    void failNext(Operation operation, NetextError error, int times = 1);
    int callCount(Operation operation) const;

protected:
    QCoro::Task<ConfigurationsLoaded> loadConfigurations() override;
    QCoro::Task<std::optional<NetextError>>
    saveConfiguration(const VpnConfiguration& configuration) override;
    QCoro::Task<ConfigurationLoaded> loadConfiguration(const QString& identifier) override;
    QCoro::Task<std::optional<NetextError>> removeConfiguration(const QString& identifier) override;
    VpnConnection* connectionFor(const QString& identifier) override;

private:
    QList<VpnConfiguration> saved_;
    struct Fault {
        NetextError error;
        int remaining = 0;
    };
    std::optional<NetextError> takeFault(Operation operation);
    qsizetype indexOf(const QString& identifier) const;

    Clock& clock_;
    QList<VpnConfiguration> stored_;
    std::map<QString, FakeVpnConnection*> connections_;
    std::map<Operation, Fault> faults_;
    std::map<Operation, int> calls_;
};

} // namespace tovani::platform
